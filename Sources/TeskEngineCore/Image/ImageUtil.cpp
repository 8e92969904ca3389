#include "TeskEngineCore/Image/ImageUtil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <tuple>
#include <utility>
#include <random>
#include <system_error>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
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

// Only a new machine's bundle is made this way, and it is synced before it is listed.
void ImageUtil::copyFile(const fs::path& from, const fs::path& to) { sparseCopy(from, to, CopyFlush::whileCopying); }

void ImageUtil::copyDirectory(const CheckedDirectory& from, const CheckedDirectory& toParent, const std::string& toName) {
    copyContents(from, toParent.makeExclusive(toName, 0755));
}

void ImageUtil::copyContents(const CheckedDirectory& from, const CheckedDirectory& to) {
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

namespace {

// The top of `tops` that `path` is or lies below, with the rest of the path
// (empty when it is the top itself).
std::optional<std::pair<fs::path, fs::path>> beneathOneOf(const fs::path& path,
                                                          std::initializer_list<fs::path> tops) {
    for (const fs::path& top : tops) {
        // The top as given or with its links resolved (a path made
        // canonical on the way); either way the top itself is opened.
        std::error_code ec;
        const fs::path canonicalTop = fs::weakly_canonical(top, ec);
        for (const fs::path& form : {top, canonicalTop}) {
            if (form.empty()) continue;
            if (path.lexically_normal() == form.lexically_normal()) return std::pair{top, fs::path()};
            try {
                return std::pair{top, relativeBeneath(form, path)};
            } catch (const fs::filesystem_error&) {
                // Not below this form of the top: the next form or top decides.
            }
        }
    }
    return std::nullopt;
}

// The nearest directory at or above `path` that exists: the trusted place
// to create the rest from.
fs::path existingAncestor(const fs::path& path) {
    fs::path at = fs::absolute(path).lexically_normal();
    if (!at.has_filename()) at = at.parent_path();
    std::error_code ec;
    while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
    return at;
}

}  // namespace

CheckedDirectory ImageUtil::storeDirectory(const fs::path& path, std::initializer_list<fs::path> tops, bool create) {
    if (auto beneath = beneathOneOf(path, tops)) {
        const auto& [top, relative] = *beneath;
        CheckedDirectory root = CheckedDirectory::openTop(top);
        if (relative.empty()) return root;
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

CheckedDirectory ImageUtil::makeStoreDirectory(const fs::path& path, const fs::path& imageDir) {
    std::error_code ec;
    fs::path top, relative;
    if (auto beneath = beneathOneOf(path, {imageDir}); beneath && fs::is_directory(imageDir, ec)) {
        std::tie(top, relative) = *beneath;
    } else {
        // The image directory or the caller's own place is new as well.
        top = existingAncestor(path);
        relative = fs::absolute(path).lexically_normal().lexically_relative(top);
    }
    try {
        return DurableFiles::makeDirectories(CheckedDirectory::openTop(top), relative);
    } catch (const fs::filesystem_error& error) {
        if (error.code().value() == ELOOP) throw ImageStoreLinkError(error.path1().string());
        throw;
    }
}

CheckedEntry ImageUtil::makeStoreEntry(const fs::path& path, const fs::path& imageDir) {
    fs::path absolute = fs::absolute(path).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    std::string name = absolute.filename().string();
    if (name.empty() || name == "." || name == "..") throwErrno("no entry name", path, EINVAL);
    return CheckedEntry{makeStoreDirectory(absolute.parent_path(), imageDir), name};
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

}  // namespace tesk
