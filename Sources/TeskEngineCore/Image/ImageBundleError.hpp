#pragma once

// The image store's errors, and the lock errors of pulls and imports.
// Every ImageBundleError shows its errorMessage().
//   doesNotExist  no directory where an image is looked for (findBundle,
//       validateBundle), an image outside a root server's store for Create,
//       and an import source that is not there
//   notReadable  an import source the caller may not read
//   alreadyExists  a directory of its own where a Pull or Copy puts the
//       tag's link (setTagAt)
//   insufficientSpace, insufficientTotalSpace  (the space cases)
//       ensureAvailableSpaceFor: less free than the operation needs, after
//       cleaning the cache where asked, or a need no smaller than the volume
//   failedCreatingFileStream  an archive file, or its compression stream,
//       that cannot be opened (a push of the archived form, an export)
//   failedSetOwner  an image that cannot be handed to the machine user (the
//       user unknown, the bundle's root not found, the hand-over failing)
//   missingFiles  a bundle without one of its files (validateBundle), and an
//       archive to import that lacks its config.json
//   corruptedImageError  an import of bare image files where a file fails
//       to copy on both attempts
//   alreadyUpToDate  a Pull whose content is here already under that tag
// What a server call answers:
//   Pull  ALREADY_EXISTS for alreadyUpToDate, INTERNAL with the message for
//       the others it raises (the space cases, alreadyExists, missingFiles,
//       failedSetOwner for a root server)
//   Push  NOT_FOUND for doesNotExist, INTERNAL with the message for the
//       others (missingFiles, the space cases, failedCreatingFileStream)
//   (A Pull or Push the caller cancelled ends without an error.)
//   Create  NOT_FOUND "A valid image with name <image> could not be found in
//       image cache" for doesNotExist and missingFiles, INTERNAL "Failed to
//       create VM <vm> from image <image> with error: '<message>'" for the
//       space cases
//   Save  INTERNAL "Failed to save VM <vm> to image <image> with error:
//       '<message>'" for failedSetOwner
//   Delete  INVALID_ARGUMENT with the message for doesNotExist, missingFiles
//   Copy  INTERNAL with the message for doesNotExist, missingFiles,
//       alreadyExists
// notReadable, corruptedImageError and what `image import`, `image export`,
// `vm run` of a local image and `vm resize` raise never cross the
// server: the CLI prints it and exits 1.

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
