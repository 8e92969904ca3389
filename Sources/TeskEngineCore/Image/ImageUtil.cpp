#include "TeskEngineCore/Image/ImageUtil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/ImageBundleError.hpp"
#include "TeskEngineCore/Image/ImageConfigurationSupport.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"

namespace tesk {

namespace fs = std::filesystem;

ImageVersion::ImageVersion(const fs::path& configURL) : version(readImageVersion(configURL)) {}

// MARK: Copies

void ImageUtil::copyImage(const fs::path& imageURL, const fs::path& vmDirURL) {
    fs::create_directories(vmDirURL);
    // An image's files carry the names of the machine's.
    for (const char* file : {VMBundle::diskFileName, VMBundle::diskAuxFileName, VMBundle::metadataFileName}) {
        copyFile(imageURL / file, vmDirURL / file);
    }
    // A copy is a use: the eviction removes the least recently used first.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_nsec = 0;
    struct timespec times[2] = {now, now};
    if (::utimensat(AT_FDCWD, imageURL.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->error("Cannot update image " + imageURL.string() + ", error: " + errnoText());
        }
    }
}

void ImageUtil::copyFile(const fs::path& from, const fs::path& to) { sparseCopy(from, to); }

void ImageUtil::copyDirectory(const fs::path& from, const fs::path& to) {
    if (!fs::create_directory(to)) throwErrno("cannot create directory", to, EEXIST);
    for (const auto& entry : fs::directory_iterator(from)) {
        auto target = to / entry.path().filename();
        auto st = entry.symlink_status();
        if (fs::is_symlink(st)) {
            fs::copy_symlink(entry.path(), target);
        } else if (fs::is_directory(st)) {
            copyDirectory(entry.path(), target);
        } else if (fs::is_regular_file(st)) {
            copyFile(entry.path(), target);
        }
    }
}

void ImageUtil::moveFile(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) throwErrno("cannot move file", from);
    // Another file system: copy beside the target, then swap it in.
    fs::path partial = to;
    partial += ".partial-" + std::to_string(std::random_device{}());
    copyFile(from, partial);
    if (::rename(partial.c_str(), to.c_str()) != 0) {
        int error = errno;
        ::unlink(partial.c_str());
        throwErrno("cannot move file", to, error);
    }
    std::error_code ec;
    fs::remove(from, ec);
}

bool ImageUtil::isInside(const fs::path& path, const fs::path& directory) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto base = fs::weakly_canonical(directory, ec);
    if (ec) return false;
    auto [baseEnd, pathIt] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    if (baseEnd != base.end()) {
        // A trailing empty component of the base ("dir/") still matches.
        if (!(std::next(baseEnd) == base.end() && baseEnd->empty())) return false;
    }
    return pathIt != resolved.end() && !pathIt->empty();
}

void ImageUtil::createDirectoriesWithoutLinks(const fs::path& base, const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(base.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        throw fs::filesystem_error("not inside the directory " + base.string(), path,
                                   std::error_code(EINVAL, std::generic_category()));
    }
    FileDescriptor dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throwErrno("cannot open directory", base);
    fs::path walked = base;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        walked /= part;
        if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            throwErrno("cannot create directory", walked);
        }
        FileDescriptor next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // ELOOP for a link; ENOTDIR for a link on some systems, or a file.
            struct stat st {};
            if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                throw ImageStoreLinkError(walked.string());
            }
            throwErrno("cannot open directory", walked);
        }
        dir = std::move(next);
    }
}

void ImageUtil::createStoreDirectories(const fs::path& path, std::initializer_list<fs::path> guardedBases) {
    if (::geteuid() == 0) {
        for (const fs::path& base : guardedBases) {
            auto relative = path.lexically_normal().lexically_relative(base.lexically_normal());
            if (!relative.empty() && *relative.begin() != "..") {
                createDirectoriesWithoutLinks(base, path);
                return;
            }
        }
    }
    fs::create_directories(path);
}

}  // namespace tesk
