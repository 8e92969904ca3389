#pragma once

// One image bundle at one fixed directory: config.json, disk.img,
// disk-aux.img and metadata.json, their validation, the image's details,
// its owner, and the exclusive lock of pulls and imports.
// Where bundles lie in the store, and the transfers that fill them, are the
// store's (ImageStore).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Image/ImageBundleError.hpp"
#include "TeskEngineCore/Image/ImageBundleFiles.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/Image/ImageDetails.hpp"
#include "TeskEngineCore/Image/OCI/ImageTransportProgress.hpp"

namespace tesk {

class ImageBundle {
public:
    static constexpr const char* configFileName = ImageBundleFiles::config;
    static constexpr const char* diskFileName = ImageBundleFiles::disk;
    static constexpr const char* diskAuxFileName = ImageBundleFiles::diskAux;
    static constexpr const char* metadataFileName = ImageBundleFiles::metadata;
    // Every file a whole bundle has, in the order the checks name them.
    static constexpr std::array<const char*, 4> fileNames = {configFileName, diskFileName, diskAuxFileName,
                                                             metadataFileName};

    // Exclusive, non-blocking lock of a pull (on a staging file) or an import
    // (on its extraction directory). Released when the object is destroyed.
    class Lock {
    public:
        // imagePull on the file `name` of the directory, opened from its
        // descriptor (created 0600 when missing, never through a link, only
        // a regular file). Throws ImageLockError::couldNotAcquireLock when
        // the open fails.
        Lock(int dirFd, const std::string& name, ImageLockOperation operation);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        // ImageLockError::imageLocked when held elsewhere.
        void lock();
        int32_t fileDescriptor() const { return fileDescriptor_; }
        ImageLockOperation operation() const { return operation_; }

    private:
        int32_t fileDescriptor_ = -1;
        ImageLockOperation operation_;
    };

    // No file access. Details, owner and the store's checks need the
    // store's cache manager (ImageStore::bundle gives one); without it those
    // throw std::logic_error.
    explicit ImageBundle(std::filesystem::path url, std::shared_ptr<ImageCacheManager> cacheManager = nullptr);

    // The bundle's directory, or the tag link leading to it.
    const std::filesystem::path baseURL;

    ImageCacheManager& imageCacheManager() const;

    std::filesystem::path configURL() const { return baseURL / configFileName; }
    std::filesystem::path metadataURL() const { return baseURL / metadataFileName; }
    std::filesystem::path diskURL() const { return baseURL / diskFileName; }
    std::filesystem::path diskAuxURL() const { return baseURL / diskAuxFileName; }

    // Full paths of the missing bundle files, in the order config.json,
    // disk.img, disk-aux.img, metadata.json (links followed).
    std::vector<std::string> getMissingBundleFiles() const;
    static std::vector<std::string> getMissingFiles(const std::vector<std::filesystem::path>& filePaths);
    // doesNotExist(baseURL) or missingFiles.
    void validateBundle() const;
    bool isValidBundle() const;
    // The same test of a directory that is no bundle's yet (an import's
    // staging), through its descriptor: each file a regular file there, no
    // link followed. missingFiles otherwise.
    static void validateBundleAt(const CheckedDirectory& dir);

    // The machine's files (its configuration converted) into this directory,
    // created as needed; an empty directory is removed again on failure.
    void saveFromMachine(const std::filesystem::path& vmDirectory) const;

    // Details as the listing shows them: a single-directory image directly
    // in the image directory, or a tag link inside the store; else nothing.
    std::optional<ImageDetails> info() const;
    void setOwner(const std::string& userName) const;
    std::optional<std::filesystem::path> getBundleRoot(const std::filesystem::path& relativeTo) const;

    // (done, total) bytes of a transfer; may throw to stop it. Calls may come
    // from several transfer threads, never with done above total, and a
    // transfer that succeeds ends with (total, total).
    using ProgressHandler = ImageTransportProgress::Handler;

private:
    std::optional<ImageDetails> buildNonOCI() const;
    std::optional<ImageDetails> buildOCI() const;
    std::string getNFSImageID() const;

    std::shared_ptr<ImageCacheManager> imageCacheManager_;
};

}  // namespace tesk
