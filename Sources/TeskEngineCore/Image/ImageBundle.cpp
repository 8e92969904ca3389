/*
 * Checks, fills, describes and hands over one image directory, and provides the lock that keeps
 * two transfers apart. Validation tests for the files' presence, not their content; saving copies
 * a machine's files in, writes the configuration last and validates the result. Details depend on
 * what the path itself is: a real directory directly in the store is described from its own files,
 * a link from the directory it resolves to. Saving, details and ownership need the cache manager
 * for the store's image directory, while validation works without one. A Lock opens its file on
 * construction but holds nothing until lock() succeeds.
 */
#include "TeskEngineCore/Image/ImageBundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/PathChecks.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageConfigurationSupport.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

std::string sizeInGB(uint64_t gigabytes) { return std::to_string(gigabytes) + "G"; }

}  // namespace

// Divides by 2^30 and rounds to one decimal: 1610612736 bytes print as "1.5G". Two amounts that
// differ by less than the rounding can print alike in one message. The largest uint64_t gives 14
// characters, well within the buffer.
std::string ImageBundleError::formatGiB(uint64_t bytes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1fG", static_cast<double>(bytes) / static_cast<double>(1ull << 30));
    return buffer;
}

std::string ImageBundleError::errorMessage() const {
    switch (kind) {
        case Kind::doesNotExist: return "Image " + text + " does not exist";
        case Kind::notReadable: return "Image " + text + " is not readable";
        case Kind::alreadyExists: return "Image " + text + " exists";
        case Kind::insufficientSpace:
            return "Insufficient space: " + formatGiB(required) + " required, " + formatGiB(other) + " available";
        case Kind::insufficientTotalSpace:
            return "Insufficient total space: " + formatGiB(required) + " required, " + formatGiB(other) + " total";
        case Kind::failedCreatingFileStream: return "Failed creating file stream at " + text;
        case Kind::failedSetOwner: return "Failed to set image bundle owner: " + text;
        case Kind::missingFiles: return "Invalid image bundle";
        case Kind::corruptedImageError: return "Corrupted image";
        case Kind::alreadyUpToDate: return "Image already up to date";
    }
    // The switch has no default and handles each Kind, so this is reached only by a value outside
    // the enumeration. A new Kind needs its own case, or its message is empty.
    return {};
}

// MARK: Lock

ImageBundle::Lock::Lock(int dirFd, const std::string& name, ImageLockOperation operation) : operation_(operation) {
    // Three steps settle a race over creating the file: open it, create it exclusively if it was
    // missing, and open it again if another process created it in between. Each step reads the
    // errno of the open before it, so no other call may come between them.
    FileDescriptor fd = openBundleFileAt(dirFd, name, O_RDWR);
    if (!fd && errno == ENOENT) fd = openBundleFileAt(dirFd, name, O_RDWR | O_CREAT | O_EXCL, 0600);
    // Made meanwhile by the pull that holds the lock.
    if (!fd && errno == EEXIST) fd = openBundleFileAt(dirFd, name, O_RDWR);
    if (!fd) throw ImageLockError::couldNotAcquireLock(errnoText());
    // From here the destructor closes the descriptor; release() keeps the local object from
    // closing it first.
    fileDescriptor_ = fd.release();
}

ImageBundle::Lock::~Lock() {
    // Closing the descriptor drops the flock with it. The file itself stays.
    if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
}

void ImageBundle::Lock::lock() {
    // flock belongs to the open file, not the process, so a second Lock on the same file is
    // refused even within one process. LOCK_NB makes that refusal immediate, and a call
    // interrupted by a signal is repeated.
    int rc = retryOnInterrupt([&] { return ::flock(fileDescriptor_, LOCK_EX | LOCK_NB); });
    if (rc == 0) return;
    if (errno == EWOULDBLOCK) throw ImageLockError::imageLocked(operation_);
    throw ImageLockError::couldNotAcquireLock(errnoText());
}

// MARK: Bundle

ImageBundle::ImageBundle(fs::path url, std::shared_ptr<ImageCacheManager> cacheManager)
    : baseURL(std::move(url)), imageCacheManager_(std::move(cacheManager)) {}

ImageCacheManager& ImageBundle::imageCacheManager() const {
    if (!imageCacheManager_) throw std::logic_error("image bundle " + baseURL.string() + " belongs to no image store");
    return *imageCacheManager_;
}

std::vector<std::string> ImageBundle::getMissingBundleFiles() const {
    std::vector<fs::path> paths;
    for (const char* name : fileNames) paths.push_back(baseURL / name);
    return getMissingFiles(paths);
}

std::vector<std::string> ImageBundle::getMissingFiles(const std::vector<fs::path>& filePaths) {
    std::vector<std::string> missing;
    for (const auto& path : filePaths) {
        if (!pathExists(path.string())) missing.push_back(path.string());
    }
    return missing;
}

void ImageBundle::validateBundle() const {
    // The directory is tested first so that an absent image is told apart from an incomplete one,
    // which callers answer differently.
    if (!pathExists(baseURL.string())) throw ImageBundleError::doesNotExist(baseURL.string());
    if (!getMissingBundleFiles().empty()) throw ImageBundleError::missingFiles();
}

void ImageBundle::validateBundleAt(const CheckedDirectory& dir) {
    for (const char* name : fileNames) {
        auto st = dir.status(name);
        // A link fails the regular-file test even when it leads to a good file, unlike in
        // validateBundle, which follows links.
        if (!st || !S_ISREG(st->st_mode)) throw ImageBundleError::missingFiles();
    }
}

bool ImageBundle::isValidBundle() const {
    try {
        validateBundle();
        return true;
    } catch (const ImageBundleError&) {
        return false;
    }
}

void ImageBundle::saveFromMachine(const fs::path& vmDir) const {
    // The image's directory and the machine's are both reached through
    // descriptors; the files are copied between them, never by a path
    // looked up again.
    const CheckedEntry target = ImageUtil::makeStoreEntry(baseURL, imageCacheManager().imageDirURL());
    try {
        const CheckedDirectory image = target.parent.make(target.name);
        // Converted before any disk is copied, so a configuration that cannot be converted fails
        // the save early.
        std::string config = imageConfigurationFromMachine(vmDir);
        FileDescriptor machine = openBundleDirectory(vmDir);
        if (!machine) throwErrno("cannot open directory", vmDir);
        for (const char* file : {metadataFileName, diskFileName, diskAuxFileName}) {
            sparseCopyAt(machine.get(), file, image.fd(), file, vmDir / file, baseURL / file);
            // Each copy is flushed before the next begins, and all three before the configuration
            // is written.
            DurableFiles::syncFile(baseURL / file);
        }
        // The configuration last: with it the bundle is complete and listed,
        // so everything else is on the disk by then.
        writeFileInPlace(configURL(), config);
        DurableFiles::syncFile(configURL());
        // Flushing a file does not by itself make its name in the directory durable, so the
        // entries are flushed as well.
        DurableFiles::syncEntries(baseURL);
        validateBundle();
    } catch (...) {
        // Only an empty directory goes: what a failed save left is removed
        // by the copy itself.
        (void)::unlinkat(target.parent.fd(), target.name.c_str(), AT_REMOVEDIR);
        throw;
    }
}

std::optional<ImageDetails> ImageBundle::info() const {
    const fs::path& imageDir = imageCacheManager().imageDirURL();
    // The path itself is examined, not its target, which is what tells a tag link from a directory
    // image. A path that does not exist matches neither case and gives no details.
    const fs::file_status status = fs::symlink_status(baseURL);
    // A single-directory image is a directory of the store itself: a link
    // there leads somewhere else and is no image.
    if (status.type() == fs::file_type::directory && baseURL.parent_path() == imageDir &&
        fs::exists(baseURL / diskFileName) && fs::exists(baseURL / diskAuxFileName) &&
        fs::exists(baseURL / configFileName)) {
        return buildNonOCI();
    }
    if (fs::is_symlink(status)) return buildOCI();
    return std::nullopt;
}

std::optional<ImageDetails> ImageBundle::buildOCI() const {
    const fs::path& imageDir = imageCacheManager().imageDirURL();
    // Links that lead out of the store are not images of it.
    if (!ImageUtil::isInside(baseURL, imageDir)) return std::nullopt;
    // With the image directory "/s" and the link "/s/repo/app/v1" this is "repo/app/v1": the image
    // is "repo/app" and the tag "v1".
    fs::path relative = baseURL.lexically_relative(imageDir);
    // A tag lies in a repository; a link directly in the image directory is none.
    if (relative.parent_path().empty()) return std::nullopt;
    // The ID is the name of the directory the link leads to, and the sizes are measured there, not
    // on the link. A link whose target is gone makes this throw.
    fs::path resolved = fs::canonical(baseURL);
    ImageDetails details;
    details.image = relative.parent_path().string();
    details.tag = baseURL.filename().string();
    details.imageID = resolved.filename().string();
    details.spaceUsed = sizeInGB(getAllocatedSizeInGB(resolved));
    details.size = sizeInGB(getTotalSizeInGB(resolved));
    return details;
}

std::optional<ImageDetails> ImageBundle::buildNonOCI() const {
    ImageDetails details;
    details.image = baseURL.filename().string();
    details.imageID = getNFSImageID();
    details.spaceUsed = sizeInGB(getAllocatedSizeInGB(baseURL));
    details.size = sizeInGB(getTotalSizeInGB(baseURL));
    return details;
}

// The ID is a hash of the version in config.json, not of the disks, so two images with the same
// version share an ID. Without a version it is empty.
std::string ImageBundle::getNFSImageID() const {
    auto version = ImageVersion(configURL()).version;
    if (!version) return {};
    return "sha256:" + sha256Hex(*version);
}

void ImageBundle::setOwner(const std::string& userName) const {
    struct passwd* pw = ::getpwnam(userName.c_str());
    if (pw == nullptr) throw ImageBundleError::failedSetOwner("cannot get uid and gid");
    // Copied at once, because getpwnam returns static storage that a later lookup may overwrite.
    const Owner owner{pw->pw_uid, pw->pw_gid};
    const fs::path& imageDir = imageCacheManager().imageDirURL();
    // The hand-over covers the top-level entry below the image directory, not just this bundle:
    // for "/s/repo/v1" it is "/s/repo", with the other tags and content in it.
    auto root = getBundleRoot(imageDir);
    if (!root) throw ImageBundleError::failedSetOwner("cannot get image bundle root for " + baseURL.string());
    const std::string name = root->filename().string();
    try {
        CheckedDirectory store = CheckedDirectory::openTop(imageDir);
        auto st = store.status(name);
        if (st && S_ISLNK(st->st_mode)) throw ImageStoreLinkError(root->string());
        // Through descriptors, never following a link, and only what root
        // made: a file linked in from elsewhere keeps its owner.
        store.handOver(name, owner);
    } catch (const fs::filesystem_error& error) {
        throw ImageBundleError::failedSetOwner(error.path1().string());
    }
}

// Returns the first entry below relativeTo on the way to baseURL. The comparison is by path parts
// alone, with no file access, so links and ".." are not resolved.
std::optional<fs::path> ImageBundle::getBundleRoot(const fs::path& relativeTo) const {
    auto clean = [](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const auto& part : p) {
            // A trailing slash yields an empty last part; dropping it makes "/s/" and "/s" equal.
            if (!part.empty()) parts.push_back(part);
        }
        return parts;
    };
    auto bundleParts = clean(baseURL);
    auto baseParts = clean(relativeTo);
    // baseURL has to lie strictly below relativeTo; the directory itself has no root in it.
    if (bundleParts.size() <= baseParts.size()) return std::nullopt;
    for (size_t i = 0; i < baseParts.size(); ++i) {
        // Whole parts are compared, so "/store2/a" is not taken to lie in "/store".
        if (bundleParts[i] != baseParts[i]) return std::nullopt;
    }
    // For "/a/b" and the bundle "/a/b/c/d" the base has three parts, "/", "a" and "b", so part 3
    // is "c" and the result "/a/b/c".
    return relativeTo / bundleParts[baseParts.size()];
}

}  // namespace tesk
