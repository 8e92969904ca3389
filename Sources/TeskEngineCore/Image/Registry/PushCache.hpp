#pragma once

// A push's own directory in an image's push cache (".cache" of the image),
// locked for as long as the push runs, so that two pushes of one image never
// remove each other's files. A directory whose lock can be taken belongs to
// a push that is gone (killed): the next push or listing that meets it
// removes it, and the cache directory with it once nothing else is there.

#include <filesystem>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk {

class PushCache {
public:
    // Makes the cache directory when missing, removes what dead pushes left
    // and makes and locks this push's directory, all reached from the image
    // directory without following a link. Throws the file system's error.
    PushCache(const std::filesystem::path& cacheDir, const std::filesystem::path& imageDir);
    // Removes this push's directory, and the cache directory when empty.
    ~PushCache();
    PushCache(const PushCache&) = delete;
    PushCache& operator=(const PushCache&) = delete;

    const std::filesystem::path& directory() const { return ownDir_; }
    // The same directory, open: what the push makes there is made, read and
    // removed relative to it, never by its path.
    const CheckedDirectory& opened() const { return own_; }

    // Removes what dead pushes left in the cache directory, reached from the
    // image directory without following a link, then the cache directory
    // when nothing is left; a running push's directory stays. Never fails:
    // what cannot be removed now is tried again next time.
    static void sweep(const std::filesystem::path& cacheDir, const std::filesystem::path& imageDir) noexcept;

private:
    CheckedEntry cacheEntry_;
    CheckedDirectory cache_;
    std::filesystem::path ownDir_;
    FileDescriptor lock_;
    CheckedDirectory own_;
};

}  // namespace tesk
