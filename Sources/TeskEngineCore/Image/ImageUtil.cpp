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
    const fs::path toParent = to.parent_path().empty() ? fs::path(".") : to.parent_path();
    copyDirectory(CheckedDirectory::openTop(from), CheckedDirectory::openTop(toParent), to.filename().string());
}

void ImageUtil::copyDirectory(const CheckedDirectory& from, const CheckedDirectory& toParent, const std::string& toName) {
    CheckedDirectory to = toParent.makeExclusive(toName, 0755);
    for (const auto& name : from.names()) {
        auto st = from.status(name);
        if (!st) continue;
        if (S_ISLNK(st->st_mode)) {
            to.makeLink(from.readLink(name), name);
        } else if (S_ISDIR(st->st_mode)) {
            copyDirectory(from.open(name), to, name);
        } else if (S_ISREG(st->st_mode)) {
            sparseCopyAt(from.fd(), name, to.fd(), name, from / name, to / name);
        }
    }
}

void ImageUtil::moveFile(const fs::path& from, const fs::path& to) {
    auto parentOf = [](const fs::path& p) { return p.parent_path().empty() ? fs::path(".") : p.parent_path(); };
    moveFile(CheckedDirectory::openTop(parentOf(from)), from.filename().string(),
             CheckedDirectory::openTop(parentOf(to)), to.filename().string());
}

void ImageUtil::moveFile(const CheckedDirectory& fromDir, const std::string& fromName, const CheckedDirectory& toDir,
                         const std::string& toName) {
    if (::renameat(fromDir.fd(), fromName.c_str(), toDir.fd(), toName.c_str()) == 0) return;
    if (errno != EXDEV) throwErrno("cannot move file", fromDir / fromName);
    // Another file system: copy beside the target, then swap it in.
    const std::string partial = toName + ".partial-" + std::to_string(std::random_device{}());
    sparseCopyAt(fromDir.fd(), fromName, toDir.fd(), partial, fromDir / fromName, toDir / partial);
    if (::renameat(toDir.fd(), partial.c_str(), toDir.fd(), toName.c_str()) != 0) {
        int error = errno;
        ::unlinkat(toDir.fd(), partial.c_str(), 0);
        throwErrno("cannot move file", toDir / toName, error);
    }
    ::unlinkat(fromDir.fd(), fromName.c_str(), 0);
}

CheckedDirectory ImageUtil::storeDirectory(const fs::path& path, std::initializer_list<fs::path> tops, bool create) {
    for (const fs::path& top : tops) {
        // The top as given or with its links resolved (a path made
        // canonical on the way); either way the top itself is opened.
        std::error_code ec;
        const fs::path canonicalTop = fs::weakly_canonical(top, ec);
        fs::path relative;
        for (const fs::path& form : {top, canonicalTop}) {
            if (form.empty() || !relative.empty()) continue;
            if (path.lexically_normal() == form.lexically_normal()) return CheckedDirectory::openTop(top);
            try {
                relative = relativeBeneath(form, path);
            } catch (const fs::filesystem_error&) {
            }
        }
        if (relative.empty()) continue;
        CheckedDirectory root = CheckedDirectory::openTop(top);
        try {
            return create ? root.make(relative) : root.open(relative);
        } catch (const fs::filesystem_error& error) {
            if (error.code().value() == ELOOP) throw ImageStoreLinkError(error.path1().string());
            throw;
        }
    }
    if (create) fs::create_directories(path);
    return CheckedDirectory::openTop(path);
}

CheckedEntry ImageUtil::storeEntry(const fs::path& path, std::initializer_list<fs::path> tops, bool create) {
    fs::path absolute = fs::absolute(path).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    std::string name = absolute.filename().string();
    if (name.empty() || name == "." || name == "..") throwErrno("no entry name", path, EINVAL);
    return CheckedEntry{storeDirectory(absolute.parent_path(), tops, create), name};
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
        throwErrno("not inside the directory " + base.string(), path, EINVAL);
    }
    try {
        CheckedDirectory::openTop(base).make(relative);
    } catch (const fs::filesystem_error& error) {
        if (error.code().value() == ELOOP) throw ImageStoreLinkError(error.path1().string());
        throw;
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
