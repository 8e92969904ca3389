#pragma once

// Moving the bytes of one blob between a file and the network: downloads at
// an offset (as is, or LZ4-decompressed into place with all-zero pieces left
// unwritten), uploads of a whole file or a region of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/BlockRing.hpp"
#include "TeskEngineCore/Image/OCI/BlobUploadSource.hpp"
#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"
#include "TeskEngineCore/Image/OCI/ImageTransportProgress.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

// Receives the byte count of each piece of body moved (an increment).
using BlobTransferObserver = std::function<void(int64_t bytes)>;

// What the blob must turn out to be; checked while it streams.
struct BlobDownloadExpectation {
    std::optional<std::string> digest;      // of the bytes received
    std::optional<int64_t> size;            // bytes received
    std::optional<uint64_t> decodedSize;    // decompressed bytes (compressed format)
};

// Tunables; tests shrink them.
struct BlobDownloaderSettings {
    size_t decompressPieceSize = 64 * 1024;
    // Received bytes are handed on in blocks of this size, this many of the
    // download's own held, and beyond them what it borrows from the reserve
    // it shares with the pull's other downloads (pullReceiveReserve): deep
    // enough that a stage's stall seldom holds up the others, and four
    // downloads side by side hold 56 blocks between them at most.
    size_t receiveBlockSize = 1u << 20;
    size_t receiveBlocks = 8;
    std::shared_ptr<BlockReserve> receiveReserve;
    // Each of the writer's buffers; a piece of the destination at a time.
    size_t writeBufferSize = 4u << 20;
    size_t writeBuffers = 6;
    // Pieces of a compressed disk on their way to the destination at once:
    // with one, the device idles while the writer takes the next. An
    // archive is written one piece after another.
    size_t writers = 2;
    URLSessionConfiguration session{};
    // An open descriptor of the destination (kept open by the caller): the
    // path then only names it in messages and is never opened.
    int destinationFd = -1;
    // The caller knows that the blob's range reads as zeros (a range its
    // pull created or extended, not yet written): zeros are skipped without
    // clearing the range first.
    bool rangeReadsAsZeros = false;
    // A descriptor of the destination for direct writes that the caller
    // opened (as whoever may open it), -1 when it could not: then the
    // writes go the ordinary way. Unset: the writer opens its own.
    std::optional<int> directFd;
    // Hears, once per download, that the destination refused direct writes.
    std::function<void(int error)> directRefused;
    // Hears how many of the blob's bytes, from its offset on, are in the
    // destination: 0 as the run starts (an attempt after another writes its
    // range again), then more as the writes complete, on the writer's
    // thread. A reader may take the range up to there as written.
    std::function<void(uint64_t bytes)> written;
};

// The blocks that the downloads of one pull may borrow between them beyond
// their own. On incompressible bytes the digest is slower than the writer,
// on compressible ones the writer is slower than the digest: across stripes
// of each, one of them idles unless the digest can run that far ahead of
// the decoding. Shared, as downloads side by side share the device and so
// seldom need it, and as one download alone needs it most.
std::shared_ptr<BlockReserve> pullReceiveReserve(const BlobDownloaderSettings& settings = {});

class BlobDownloader {
public:
    using Expectation = BlobDownloadExpectation;
    using Settings = BlobDownloaderSettings;

    BlobDownloader(HTTPRequest request, std::filesystem::path destinationURL, uint64_t offset,
                   std::shared_ptr<ImageTransportProgress> progress, OCI::DiskFormat format,
                   Expectation expectation = {}, Settings settings = {});

    // Runs the transfer to its end; observer gets the bytes received, a
    // receive block's worth at a time and the rest at the end. Throws the status error, the transport error, a write or
    // decompression failure, an expectation mismatch, or what the observer
    // threw. The destination must exist; it is neither created nor truncated.
    // A compressed blob with a decoded size first clears its range, so that
    // nothing an earlier attempt wrote there survives where it has zeros;
    // unless the range is known to read as zeros already.
    void run(const BlobTransferObserver& observer);

    const std::shared_ptr<ImageTransportProgress>& progress() const { return progress_; }

private:
    // Whether all-zero pieces may go unwritten, the blob's range cleared
    // first where that is needed.
    bool skipsZeros(int fd) const;
    // The blob against the expectation once every stage has ended.
    void checkReceived(int64_t receivedBytes, const std::string& actualDigest, bool decoderFinished,
                       uint64_t decodedBytes, bool decodedOverflow) const;

    HTTPRequest request_;
    std::filesystem::path destinationURL_;
    uint64_t offset_;
    std::shared_ptr<ImageTransportProgress> progress_;
    OCI::DiskFormat format_;
    Expectation expectation_;
    Settings settings_;
};

class BlobUploaderError : public PlainError {
public:
    enum class Kind { noResponse };
    Kind kind() const { return Kind::noResponse; }
    std::string description() const override { return "noResponse"; }
};

class BlobUploader {
public:
    // Whole file.
    BlobUploader(HTTPRequest request, BlobUploadSource source, std::shared_ptr<ImageTransportProgress> progress,
                 URLSessionConfiguration session = {});
    // A region of the file.
    BlobUploader(HTTPRequest request, BlobUploadSource source, uint64_t offset, int64_t size,
                 std::shared_ptr<ImageTransportProgress> progress, URLSessionConfiguration session = {});

    // Sends the body; observer gets the bytes sent since its previous call.
    // Succeeds only on 201.
    void run(const BlobTransferObserver& observer);
    // Sends the body and returns whatever the registry answered; throws
    // only on transport failures (BlobUploaderError without an answer).
    HTTPResponse send(const BlobTransferObserver& observer);

private:
    HTTPRequest request_;
    BlobUploadSource source_;
    std::shared_ptr<ImageTransportProgress> progress_;
    std::optional<uint64_t> offset_;
    std::optional<int64_t> size_;
    URLSessionConfiguration session_;
};

// Reads one region of a file, as an upload body, from the source's
// descriptor (positioned reads: streams over one file never disturb each
// other).
class ChunkInputStream {
public:
    enum class Status { notOpen, open, atEnd, closed };

    ChunkInputStream(BlobUploadSource source, uint64_t offset, int64_t totalBytesToRead);
    ~ChunkInputStream();
    ChunkInputStream(const ChunkInputStream&) = delete;
    ChunkInputStream& operator=(const ChunkInputStream&) = delete;

    void open();
    // At most min(maxLength, bytes left); 0 at the end; -1 on a read failure.
    long read(uint8_t* buffer, size_t maxLength);
    bool hasBytesAvailable() const { return bytesRead_ < totalBytesToRead_; }
    void close();
    Status streamStatus() const { return status_; }
    int64_t bytesRead() const { return bytesRead_; }

private:
    BlobUploadSource source_;
    uint64_t offset_;
    int64_t totalBytesToRead_;
    int64_t bytesRead_ = 0;
    Status status_ = Status::notOpen;
};

}  // namespace tesk
