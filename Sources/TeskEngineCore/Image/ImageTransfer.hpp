#pragma once

// Pieces shared by the pull and push of both layouts.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "TeskEngineCore/Image/OCI/ImageTransportProgress.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

// Refusals of registry data that would name a file or a link.
class ImageTransferError : public TeskEngineError {
public:
    enum class Kind { invalidDigest, invalidReference, invalidDiskLayers };
    static ImageTransferError invalidDigest(std::string digest) { return {Kind::invalidDigest, std::move(digest)}; }
    static ImageTransferError invalidReference(std::string ref) { return {Kind::invalidReference, std::move(ref)}; }
    static ImageTransferError invalidDiskLayers(std::string why) { return {Kind::invalidDiskLayers, std::move(why)}; }
    std::string errorMessage() const override {
        switch (kind) {
            case Kind::invalidDigest: return "Invalid digest in manifest: " + text;
            case Kind::invalidReference: return "Invalid image reference: " + text;
            case Kind::invalidDiskLayers: return "Invalid disk layers in manifest: " + text;
        }
        return text;
    }
    Kind kind;
    std::string text;

private:
    ImageTransferError(Kind kind, std::string text) : kind(kind), text(std::move(text)) {}
};

// The caller's progress handler, seen through a clamp: done never exceeds
// the total (retried bytes are counted twice by the transfer) and never
// goes back when concurrent transfers report out of order; complete()
// reports (total, total) once when the last report fell short.
class ClampedProgress : public std::enable_shared_from_this<ClampedProgress> {
public:
    explicit ClampedProgress(ImageTransportProgress::Handler handler) : handler_(std::move(handler)) {}

    ImageTransportProgress::Handler handler() {
        auto self = shared_from_this();
        return [self](int64_t done, int64_t total) { self->report(done, total); };
    }

    // Serialised, so the handler sees the counts in order.
    void report(int64_t done, int64_t total) {
        std::lock_guard lock(mutex_);
        total_ = total;
        if (total < 0) total = 0;
        if (done > total) done = total;
        if (done < last_) done = last_;
        last_ = done;
        seen_ = true;
        if (handler_) handler_(done, total);
    }

    void complete() {
        std::lock_guard lock(mutex_);
        if (!seen_ || last_ == total_ || total_ < 0) return;
        last_ = total_;
        if (handler_) handler_(total_, total_);
    }

private:
    ImageTransportProgress::Handler handler_;
    std::mutex mutex_;
    int64_t last_ = 0, total_ = 0;
    bool seen_ = false;
};

// Every digest of a manifest names a file or a URL: each must be "sha256:"
// and 64 lowercase hexadecimal digits.
inline void checkManifestDigests(const OCI::Manifest& manifest) {
    if (!OCI::Digest::isValid(manifest.config.digest)) throw ImageTransferError::invalidDigest(manifest.config.digest);
    for (const auto& layer : manifest.layers) {
        if (!OCI::Digest::isValid(layer.digest)) throw ImageTransferError::invalidDigest(layer.digest);
    }
}

}  // namespace tesk
