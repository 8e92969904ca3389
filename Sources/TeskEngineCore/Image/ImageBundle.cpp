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
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "TeskEngineCore/Foundation/PathChecks.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageConfigurationSupport.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

std::string sizeInGB(uint64_t gigabytes) { return std::to_string(gigabytes) + "G"; }

}  // namespace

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
    return {};
}

// MARK: Lock

ImageBundle::Lock::Lock(const fs::path& url, ImageLockOperation operation) : operation_(operation) {
    int fd = operation == ImageLockOperation::imagePull
                 ? ::open(url.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)
                 : ::open(url.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw ImageLockError::couldNotAcquireLock(errnoText());
    fileDescriptor_ = fd;
}

ImageBundle::Lock::~Lock() {
    if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
}

void ImageBundle::Lock::lock() {
    int rc;
    do {
        rc = ::flock(fileDescriptor_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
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
    return getMissingFiles({configURL(), diskURL(), diskAuxURL(), metadataURL()});
}

std::vector<std::string> ImageBundle::getMissingFiles(const std::vector<fs::path>& filePaths) {
    std::vector<std::string> missing;
    for (const auto& path : filePaths) {
        if (!pathExists(path.string())) missing.push_back(path.string());
    }
    return missing;
}

void ImageBundle::validateBundle() const {
    if (!pathExists(baseURL.string())) throw ImageBundleError::doesNotExist(baseURL.string());
    if (!getMissingBundleFiles().empty()) throw ImageBundleError::missingFiles();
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
    try {
        fs::create_directories(baseURL);
        std::string config = imageConfigurationFromMachine(vmDir);
        for (const char* file : {metadataFileName, diskFileName, diskAuxFileName}) {
            ImageUtil::copyFile(vmDir / file, baseURL / file);
            DurableFiles::syncFile(baseURL / file);
        }
        // The configuration last: with it the bundle is complete and listed,
        // so everything else is on the disk by then.
        writeFileInPlace(configURL(), config);
        DurableFiles::syncFile(configURL());
        DurableFiles::syncEntries(baseURL);
        validateBundle();
    } catch (...) {
        std::error_code ec;
        if (fs::is_directory(baseURL, ec) && fs::is_empty(baseURL, ec)) fs::remove(baseURL, ec);
        throw;
    }
}

bool ImageBundle::hasEnoughSpace(uint64_t requiredSpace) const {
    return imageCacheManager().capacity() >= requiredSpace;
}

void ImageBundle::freeRequiredSpace(uint64_t requiredSpace) const {
    std::cout << "Freeing required space: " << requiredSpace << std::endl;
    uint64_t reclaimed = imageCacheManager().free(requiredSpace);
    std::cout << "Reclaimed space: " << reclaimed << std::endl;
    if (imageCacheManager().capacity() >= requiredSpace) return;
    throw ImageBundleError::insufficientSpace(requiredSpace, imageCacheManager().capacity());
}

std::optional<ImageDetails> ImageBundle::info() const {
    const fs::path& imageDir = imageCacheManager().imageDirURL();
    if (baseURL.parent_path() == imageDir && fs::exists(baseURL / diskFileName) &&
        fs::exists(baseURL / diskAuxFileName) && fs::exists(baseURL / configFileName)) {
        return buildNonOCI();
    }
    if (fs::is_symlink(fs::symlink_status(baseURL))) return buildOCI();
    return std::nullopt;
}

std::optional<ImageDetails> ImageBundle::buildOCI() const {
    const fs::path& imageDir = imageCacheManager().imageDirURL();
    // Links that lead out of the store are not images of it.
    if (!ImageUtil::isInside(baseURL, imageDir)) return std::nullopt;
    fs::path resolved = fs::canonical(baseURL);
    fs::path relative = baseURL.lexically_relative(imageDir);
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

std::string ImageBundle::getNFSImageID() const {
    auto version = ImageVersion(configURL()).version;
    if (!version) return {};
    return "sha256:" + sha256Hex(*version);
}

namespace {

// Hands the entry `name` of the directory and everything below it to the
// user, never following a link (links get their own owner changed): the
// machine user can write here and must not get root to chown anything
// outside the store.
void chownTreeWithoutLinks(int dirFd, const std::string& name, const fs::path& path, uid_t uid, gid_t gid) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw ImageBundleError::failedSetOwner(path.string());
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            throw ImageBundleError::failedSetOwner(path.string());
        }
        return;
    }
    FileDescriptor dir(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Replaced by a link since the stat: refuse rather than follow.
    if (!dir) throw ImageBundleError::failedSetOwner(path.string());
    if (::fchown(dir.get(), uid, gid) != 0) throw ImageBundleError::failedSetOwner(path.string());
    int listFd = ::dup(dir.get());
    DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!list) {
        if (listFd >= 0) ::close(listFd);
        throw ImageBundleError::failedSetOwner(path.string());
    }
    std::vector<std::string> names;
    while (auto* entry = ::readdir(list)) {
        std::string child = entry->d_name;
        if (child != "." && child != "..") names.push_back(std::move(child));
    }
    ::closedir(list);
    for (const auto& child : names) chownTreeWithoutLinks(dir.get(), child, path / child, uid, gid);
}

}  // namespace

void ImageBundle::setOwner(const std::string& userName) const {
    struct passwd* pw = ::getpwnam(userName.c_str());
    if (pw == nullptr) throw ImageBundleError::failedSetOwner("cannot get uid and gid");
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    const fs::path& imageDir = imageCacheManager().imageDirURL();
    auto root = getBundleRoot(imageDir);
    if (!root) throw ImageBundleError::failedSetOwner("cannot get image bundle root for " + baseURL.string());
    FileDescriptor store(::open(imageDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store) throw ImageBundleError::failedSetOwner(imageDir.string());
    struct stat st {};
    const std::string name = root->filename().string();
    if (::fstatat(store.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        throw ImageStoreLinkError(root->string());
    }
    chownTreeWithoutLinks(store.get(), name, *root, uid, gid);
}

std::optional<fs::path> ImageBundle::getBundleRoot(const fs::path& relativeTo) const {
    auto clean = [](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const auto& part : p) {
            if (!part.empty()) parts.push_back(part);
        }
        return parts;
    };
    auto bundleParts = clean(baseURL);
    auto baseParts = clean(relativeTo);
    if (bundleParts.size() <= baseParts.size()) return std::nullopt;
    for (size_t i = 0; i < baseParts.size(); ++i) {
        if (bundleParts[i] != baseParts[i]) return std::nullopt;
    }
    return relativeTo / bundleParts[baseParts.size()];
}

}  // namespace tesk
