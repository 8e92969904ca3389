#pragma once

// One stored image: a directory holding config.json, disk.img, disk-aux.img
// and metadata.json, with its local operations, its space checks and the
// exclusive lock of pulls and imports.
//
// Store layout below the image directory:
//   <host[:port]>/<name>/<digest>/   content directory (the bundle files)
//   <host[:port]>/<name>/<tag>       symbolic link to the content directory (absolute)
//   <name>/                          single-directory image (saved from a machine)
//   .cache.lock                      the cache manager's lock file

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Image/ImageBundleError.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/Image/ImageDetails.hpp"
#include "TeskEngineCore/Image/OCI/CancellationToken.hpp"
#include "TeskEngineCore/Image/OCI/ImageTransportProgress.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"

namespace tesk {

class Registry;

class ImageBundle {
public:
    static constexpr const char* configFileName = "config.json";
    static constexpr const char* diskFileName = "disk.img";
    static constexpr const char* diskAuxFileName = "disk-aux.img";
    static constexpr const char* metadataFileName = "metadata.json";

    // Exclusive, non-blocking lock of a pull (on a staging file) or an import
    // (on its extraction directory). Released when the object is destroyed.
    class Lock {
    public:
        // imagePull: opens (creating, 0644) the file read-write; imageImport:
        // opens the directory read-only. Links are not followed. Throws
        // ImageLockError::couldNotAcquireLock when the open fails.
        Lock(const std::filesystem::path& url, ImageLockOperation operation);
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

    // No file access; cacheDirURL starts as <url>/.cache.
    explicit ImageBundle(std::filesystem::path url);
    explicit ImageBundle(const std::string& path) : ImageBundle(std::filesystem::path(path)) {}
    explicit ImageBundle(const char* path) : ImageBundle(std::filesystem::path(path)) {}

    std::filesystem::path baseURL;
    std::filesystem::path cacheDirURL;

    ImageCacheManager& imageCacheManager() const { return *imageCacheManager_; }
    void setImageCacheManager(std::shared_ptr<ImageCacheManager> manager) { imageCacheManager_ = std::move(manager); }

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

    // Called on the source bundle (its repository directory) with the
    // destination bundle (its repository directory) and both tags.
    void copyImage(ImageBundle& destination, const std::string& sourceRef, const std::string& destRef);
    // A single directory, or one tag link with what only it uses.
    void deleteImage();
    void saveFromVM(const std::string& vmName);

    bool hasEnoughSpace(uint64_t requiredSpace) const;
    void freeRequiredSpace(uint64_t requiredSpace) const;

    std::optional<ImageDetails> info() const;
    void setOwner(const std::string& userName) const;
    std::optional<std::filesystem::path> getBundleRoot(const std::filesystem::path& relativeTo) const;

    // (done, total) bytes of a transfer; may throw to stop it. Calls may come
    // from several transfer threads, never with done above total, and a
    // transfer that succeeds ends with (total, total).
    using ProgressHandler = ImageTransportProgress::Handler;

    // Fetches name:reference into the store. baseURL is the image's
    // repository directory and cacheDirURL its staging root; afterwards they
    // are the content and staging directories of the pulled digest. Throws
    // alreadyUpToDate when the tag already names complete content of that
    // digest. A cancelled token stops the transfers.
    void pullFromRegistry(Registry& registry, const std::string& name, const std::string& reference,
                          int concurrency, bool automaticallyCleanCache, ProgressHandler progressHandler,
                          std::shared_ptr<const CancellationToken> cancellation = nullptr);
    // Publishes the bundle under name:reference in the format; returns the
    // manifest digest.
    std::string pushToRegistry(Registry& registry, const std::string& name, const std::string& reference,
                               int concurrency, OCI::DiskFormat format, ProgressHandler progressHandler,
                               std::shared_ptr<const CancellationToken> cancellation = nullptr);

    // The chunked layout: disk.img as LZ4 chunks, the other files whole.
    std::string pushCompressedLayers(Registry& registry, const std::string& name, const std::string& reference,
                                     int concurrency, ProgressHandler progressHandler,
                                     std::shared_ptr<const CancellationToken> cancellation = nullptr);
    void pullCompressedLayers(Registry& registry, const std::string& name, const OCI::Manifest& manifest,
                              int concurrency, ProgressHandler progressHandler, bool automaticallyCleanCache,
                              std::shared_ptr<const CancellationToken> cancellation = nullptr);

    // The archived layout (defined with the archive code): one image archive
    // cut into layers. The frame above calls these for the legacy config
    // media type and for OCI::DiskFormat::archived; helpers of their own are
    // free functions in their files.
    std::string pushArchivedLayers(Registry& registry, const std::string& name, const std::string& reference,
                                   int concurrency, ProgressHandler progressHandler,
                                   std::shared_ptr<const CancellationToken> cancellation = nullptr);
    void pullArchivedLayers(Registry& registry, const std::string& name, const OCI::Manifest& manifest,
                            int concurrency, ProgressHandler progressHandler, bool automaticallyCleanCache,
                            std::shared_ptr<const CancellationToken> cancellation = nullptr);

    // Export and import as one archive file (defined with the archive code).
    void exportImage(const std::filesystem::path& to);
    void importImage(const std::filesystem::path& from);
    void createArchive(const std::filesystem::path& at);
    void extractArchive(const std::filesystem::path& at, const std::filesystem::path& to);
    void moveExtractedArchiveFiles(const std::filesystem::path& from, const std::filesystem::path& to);
    void importImageFromArchive(const std::filesystem::path& from);
    void importLegacy(const std::filesystem::path& from);
    void copy(const std::filesystem::path& from, const std::filesystem::path& to);

private:
    std::optional<ImageDetails> buildNonOCI() const;
    std::optional<ImageDetails> buildOCI() const;
    std::string getNFSImageID() const;

    std::shared_ptr<ImageCacheManager> imageCacheManager_;
};

}  // namespace tesk
