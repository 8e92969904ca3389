#pragma once

// The image store's errors, and the lock errors of pulls and imports.

#include <cstdint>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class ImageBundleError : public TeskEngineError {
public:
    enum class Kind {
        doesNotExist,
        notReadable,
        alreadyExists,
        insufficientSpace,
        insufficientTotalSpace,
        failedCreatingFileStream,
        failedSetOwner,
        missingFiles,
        corruptedImageError,
        alreadyUpToDate,
    };

    static ImageBundleError doesNotExist(std::string image) { return {Kind::doesNotExist, std::move(image)}; }
    static ImageBundleError notReadable(std::string image) { return {Kind::notReadable, std::move(image)}; }
    static ImageBundleError alreadyExists(std::string image) { return {Kind::alreadyExists, std::move(image)}; }
    static ImageBundleError insufficientSpace(uint64_t required, uint64_t available) {
        return {Kind::insufficientSpace, {}, required, available};
    }
    static ImageBundleError insufficientTotalSpace(uint64_t required, uint64_t total) {
        return {Kind::insufficientTotalSpace, {}, required, total};
    }
    static ImageBundleError failedCreatingFileStream(std::string path) {
        return {Kind::failedCreatingFileStream, std::move(path)};
    }
    static ImageBundleError failedSetOwner(std::string detail) { return {Kind::failedSetOwner, std::move(detail)}; }
    static ImageBundleError missingFiles() { return {Kind::missingFiles}; }
    static ImageBundleError corruptedImageError() { return {Kind::corruptedImageError}; }
    static ImageBundleError alreadyUpToDate() { return {Kind::alreadyUpToDate}; }

    std::string errorMessage() const override;

    // Bytes as GiB with one decimal and "G", as the messages print them.
    static std::string formatGiB(uint64_t bytes);

    Kind kind;
    std::string text;     // image, path or detail, by kind
    uint64_t required = 0;
    uint64_t other = 0;   // available or total bytes

private:
    ImageBundleError(Kind kind, std::string text = {}, uint64_t required = 0, uint64_t other = 0)
        : kind(kind), text(std::move(text)), required(required), other(other) {}
};

// A link where the store expects a directory of its own.
class ImageStoreLinkError : public TeskEngineError {
public:
    explicit ImageStoreLinkError(std::string path) : path(std::move(path)) {}
    std::string errorMessage() const override {
        return "Refusing to follow the symbolic link " + path + " in the image store";
    }
    std::string path;
};

enum class ImageLockOperation { imagePull, imageImport };

class ImageLockError : public TeskEngineError {
public:
    enum class Kind { imageLocked, couldNotAcquireLock };

    static ImageLockError imageLocked(ImageLockOperation operation) {
        return {Kind::imageLocked, operation, std::nullopt};
    }
    static ImageLockError couldNotAcquireLock(std::optional<std::string> reason) {
        return {Kind::couldNotAcquireLock, ImageLockOperation::imagePull, std::move(reason)};
    }

    std::string errorMessage() const override {
        if (kind == Kind::imageLocked) {
            return std::string("Image is already being") +
                   (operation == ImageLockOperation::imagePull ? " pulled" : " imported");
        }
        return "Could not acquire lock on image bundle" + (reason ? ": " + *reason : std::string());
    }

    Kind kind;
    ImageLockOperation operation;
    std::optional<std::string> reason;

private:
    ImageLockError(Kind kind, ImageLockOperation operation, std::optional<std::string> reason)
        : kind(kind), operation(operation), reason(std::move(reason)) {}
};

}  // namespace tesk
