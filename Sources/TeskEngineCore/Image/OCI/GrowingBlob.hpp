#pragma once

// A blob file that one thread is still writing while another sends it: the
// writer tells how far the file is written, then its digest and size at the
// end, or that it will never be complete; a reader waits for the bytes it
// needs.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/OCI/BlobUploadSource.hpp"

namespace tesk {

class GrowingBlob {
public:
    struct State {
        int64_t written = 0;    // bytes in the file that readers may take
        bool finished = false;  // written is the whole blob; digest is set
        bool abandoned = false; // the blob will not be completed
        std::string digest;
    };

    // The file's readable descriptor, held for as long as the blob: uploads
    // read from it alone, `url` names it in messages.
    GrowingBlob(FileDescriptor readable, std::filesystem::path url) : readable_(std::move(readable)), url_(std::move(url)) {}

    const std::filesystem::path& url() const { return url_; }
    BlobUploadSource source() const { return {readable_.get(), url_}; }

    // Writer: the file now holds this many bytes.
    void appended(int64_t written);
    void finish(std::string digest, int64_t size);
    // Writer: no more bytes come; a no-op once finished.
    void abandon();

    // Reader: waits until at least `bytes` are written, or the blob is
    // finished or abandoned. Throws CancellationError when the token is
    // cancelled first.
    State waitFor(int64_t bytes, const std::shared_ptr<const CancellationToken>& token) const;
    State waitUntilFinished(const std::shared_ptr<const CancellationToken>& token) const;
    State state() const;

private:
    FileDescriptor readable_;
    std::filesystem::path url_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    State state_;
};

}  // namespace tesk
