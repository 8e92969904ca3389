#pragma once

// A pull's lock on a staging file named by its path, for tests that hold or
// probe one beside the pull under test: the product takes it only from its
// staging directory's descriptor, and so does this.

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"

namespace tesk::test {

// Opened (or made) as the pull opens it, not yet locked; ImageLockError when
// the file cannot be opened, std::system_error when its directory cannot.
inline ImageBundle::Lock pullLockAt(const std::filesystem::path& file) {
    FileDescriptor dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw std::system_error(errno, std::generic_category(), "cannot open " + file.parent_path().string());
    return ImageBundle::Lock(dir.get(), file.filename().string(), ImageLockOperation::imagePull);
}

}  // namespace tesk::test
