#include "TeskEngineCore/Image/OCI/BlobTransfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Compression/LZ4Stream.hpp"
#include "Platform/DirectIO/SparseFileWriter.hpp"
#include "Platform/DirectIO/ZeroBytes.hpp"
#include "TeskEngineCore/Foundation/BlockRing.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Image/OCI/RegistryError.hpp"

namespace tesk {

namespace {

// Thrown inside a stage that finds the ring stopped by another's failure.
struct StageStopped {};

// The first failure of any stage; it stops the ring, so that every other
// stage ends too.
class StageFailure {
public:
    explicit StageFailure(BlockRing& ring) : ring_(ring) {}
    void set(std::exception_ptr error) {
        {
            std::lock_guard guard(mutex_);
            if (!error_) error_ = std::move(error);
        }
        stop();
    }
    void stop() {
        failed_ = true;
        ring_.stop();
    }
    bool failed() const { return failed_; }
    void rethrowIfFailed() {
        std::lock_guard guard(mutex_);
        if (error_) std::rethrow_exception(error_);
    }

private:
    BlockRing& ring_;
    std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

template <typename Body>
void runStage(StageFailure& failure, Body&& body) {
    try {
        body();
    } catch (const StageStopped&) {
    } catch (...) {
        failure.set(std::current_exception());
    }
}

}  // namespace

// ---------------------------------------------------------------- download

BlobDownloader::BlobDownloader(HTTPRequest request, std::filesystem::path destinationURL, uint64_t offset,
                               std::shared_ptr<ImageTransportProgress> progress, OCI::DiskFormat format,
                               Expectation expectation, Settings settings)
    : request_(std::move(request)),
      destinationURL_(std::move(destinationURL)),
      offset_(offset),
      progress_(std::move(progress)),
      format_(format),
      expectation_(std::move(expectation)),
      settings_(settings) {}

namespace {

// The decoded blob reaches past the range it was given.
struct DecodedOverflow {};

// The decoding stage's output: pieces of the blob, decoded, gathered into
// the writer's buffers at their place in the destination. All-zero pieces
// of a compressed disk are skipped, so that the destination stays sparse.
class PieceWriter {
public:
    PieceWriter(platform::SparseFileWriter& writer, uint64_t offset, bool skipZeros,
                std::optional<uint64_t> decodedLimit, std::function<void(uint64_t)> written = {})
        : writer_(writer),
          offset_(offset),
          position_(offset),
          skipZeros_(skipZeros),
          decodedLimit_(decodedLimit),
          written_(std::move(written)) {}

    // Throws DecodedOverflow, writing nothing of the piece, when it would
    // reach past the limit.
    void write(const uint8_t* piece, size_t size) {
        checkLimit(size);
        if (skipZeros_ && platform::allZero(piece, size)) {
            skip(size);
            return;
        }
        while (size > 0) {
            if (!batch_) {
                batch_ = writer_.take();
                batchStart_ = position_;
                batchSize_ = 0;
            }
            const size_t room = writer_.capacity(batchStart_) - batchSize_;
            const size_t n = std::min(room, size);
            std::memcpy(writer_.data(*batch_, batchStart_) + batchSize_, piece, n);
            batchSize_ += n;
            piece += n;
            size -= n;
            position_ += n;
            if (n == room) flush();
        }
    }

    // A run of zeros the decoder knew without producing it.
    void zeros(size_t size) {
        checkLimit(size);
        if (skipZeros_) {
            skip(size);
            return;
        }
        while (size > 0) {
            const size_t n = std::min(size, sizeof platform::kZeroBytes);
            write(platform::kZeroBytes, n);
            size -= n;
        }
    }

    // The last batch written and the writer drained.
    void finish() {
        flush();
        writer_.finish();
        if (written_) written_(position_ - offset_);
    }

    uint64_t written() const { return position_ - offset_; }

private:
    void checkLimit(size_t size) const {
        if (decodedLimit_ && position_ - offset_ + size > *decodedLimit_) throw DecodedOverflow{};
    }

    void skip(size_t size) {
        flush();
        position_ += size;
    }

    // Consecutive pieces gather in one of the writer's buffers.
    void flush() {
        if (!batch_) return;
        if (batchSize_ > 0 && written_) {
            // The hold on the batch goes once the writer has written it:
            // batches are written in turn, so its end is the written point.
            const uint64_t end = batchStart_ + batchSize_ - offset_;
            std::shared_ptr<const void> heard(nullptr, [written = written_, end](const void*) { written(end); });
            writer_.submitLent(*batch_, writer_.data(*batch_, batchStart_), batchSize_, batchStart_, {},
                               std::move(heard), false);
        } else if (batchSize_ > 0) {
            writer_.submit(*batch_, batchSize_, batchStart_);
        } else {
            writer_.giveBack(*batch_);
        }
        batch_.reset();
    }

    platform::SparseFileWriter& writer_;
    const uint64_t offset_;
    uint64_t position_;
    const bool skipZeros_;
    const std::optional<uint64_t> decodedLimit_;
    const std::function<void(uint64_t)> written_;
    std::optional<size_t> batch_;
    uint64_t batchStart_ = 0;
    size_t batchSize_ = 0;
};

// What the decoding stage found at the end of the blob.
struct DecodedBlob {
    uint64_t bytes = 0;
    bool finished = false;  // the LZ4 stream's end-of-stream marker was seen
    // It decoded to more than its range: the rest was only received and
    // hashed, so that its digest can tell a wrong blob from a wrong range.
    bool overflowed = false;
};

// The ring's readers.
constexpr size_t kHashing = 0, kDecoding = 1;

// Hashing stage: every received block into the digest.
void hashBlocks(StageFailure& failure, BlockRing& ring, OCI::DigestBuilder& digest) {
    runStage(failure, [&] {
        while (const BlockRing::Block* block = ring.next(kHashing)) {
            digest.update(block->bytes.get(), block->used);
            ring.release(kHashing);
        }
    });
}

// Decoding and writing stage, beside the hashing: the blocks decompressed
// (or as they are) into the writer.
void decodeBlocks(StageFailure& failure, BlockRing& ring, PieceWriter& pieces, bool compressed,
                  size_t decompressPieceSize, DecodedBlob& decoded) {
    runStage(failure, [&] {
        platform::LZ4StreamDecoder lz4(decompressPieceSize);
        auto write = [&](const uint8_t* piece, size_t size) { pieces.write(piece, size); };
        auto zeros = [&](size_t size) { pieces.zeros(size); };
        while (const BlockRing::Block* block = ring.next(kDecoding)) {
            try {
                if (decoded.overflowed) {
                    // Drained only.
                } else if (compressed) {
                    lz4.push(block->bytes.get(), block->used, write, zeros);
                } else {
                    write(block->bytes.get(), block->used);
                }
            } catch (const DecodedOverflow&) {
                decoded.overflowed = true;
            }
            ring.release(kDecoding);
        }
        if (failure.failed() || decoded.overflowed) return;
        pieces.finish();
        decoded.bytes = pieces.written();
        decoded.finished = compressed && lz4.finished();
    });
}

// Gathers the registry's small pieces into the ring's blocks, so that the
// other stages wake once a block.
class BlockFiller {
public:
    BlockFiller(BlockRing& ring, StageFailure& failure) : ring_(ring), failure_(failure) {}

    void add(const uint8_t* data, size_t size) {
        while (size > 0) {
            if (!block_) {
                block_ = ring_.acquire();
                if (!block_) {
                    failure_.rethrowIfFailed();
                    throw StageStopped{};
                }
            }
            const size_t n = std::min(size, ring_.blockSize() - block_->used);
            std::memcpy(block_->bytes.get() + block_->used, data, n);
            block_->used += n;
            data += n;
            size -= n;
            if (block_->used == ring_.blockSize()) publish();
        }
    }
    // The last block, however full, then the end.
    void finish() {
        if (block_ && block_->used > 0) publish();
        ring_.close();
    }

private:
    void publish() {
        ring_.publish(block_->used);
        block_ = nullptr;
    }

    BlockRing& ring_;
    StageFailure& failure_;
    BlockRing::Block* block_ = nullptr;
};

// Receiving stage, on the caller's thread: every piece the registry sends
// goes into the ring, its length checked as it grows. What the transfer
// threw comes back, the other stages stopped.
std::exception_ptr receiveBlocks(const HTTPRequest& request, const URLSessionConfiguration& configuration,
                                 const std::optional<int64_t>& expectedSize, StageFailure& failure, BlockRing& ring,
                                 const BlobTransferObserver& observer, int64_t& receivedBytes) {
    BlockFiller filler(ring, failure);
    // Reported a block's worth at a time: a report may cost the caller a
    // system call (a check of its own call's cancellation), and the
    // registry's pieces are small.
    int64_t unreported = 0;
    auto report = [&] {
        if (observer && unreported > 0) observer(unreported);
        unreported = 0;
    };
    HTTPStreamDelegate delegate;
    delegate.didReceiveResponse = [](const HTTPResponse& response) {
        checkStatusCode(response);
        if (response.statusCode != 200) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
        return true;
    };
    delegate.didReceiveData = [&](const uint8_t* data, size_t size) {
        failure.rethrowIfFailed();
        receivedBytes += int64_t(size);
        if (expectedSize && receivedBytes > *expectedSize) {
            throw RegistryError::digestMismatch("blob is longer than " + std::to_string(*expectedSize) + " bytes");
        }
        filler.add(data, size);
        unreported += int64_t(size);
        if (size_t(unreported) >= ring.blockSize()) report();
    };

    try {
        URLSession session(configuration);
        session.perform(request, delegate);
        filler.finish();
        report();
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        failure.stop();
        return error;
    }
    return nullptr;
}

}  // namespace

void BlobDownloader::run(const BlobTransferObserver& observer) {
    FileDescriptor file(settings_.destinationFd >= 0 ? ::fcntl(settings_.destinationFd, F_DUPFD_CLOEXEC, 0)
                                                     : ::open(destinationURL_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) throwErrno("cannot open blob destination", destinationURL_);

    // Receiving, hashing, decoding and writing each run on their own thread:
    // the hashing and the decoding read the same received blocks side by
    // side, and the writer takes whole buffers of decoded bytes, so that a
    // blob moves at the pace of its slowest stage, and threads meet once
    // per megabytes rather than once per piece. The writer goes around the
    // page cache where it can: a pull then neither fills fresh cache pages
    // nor waits behind other work's dirty ones.
    const bool compressed = format_ == OCI::DiskFormat::compressed;
    const bool skipZeros = skipsZeros(file.get());
    BlockRing ring(settings_.receiveBlocks, settings_.receiveBlockSize, 2, settings_.receiveReserve);
    StageFailure failure(ring);
    platform::SparseFileWriter::Options writeOptions = platform::SparseFileWriter::forSyncedFile();
    writeOptions.bufferSize = settings_.writeBufferSize;
    // Deep enough that the direct writes of the host's uneven pace seldom
    // hold up the decoding for long.
    writeOptions.buffers = settings_.writeBuffers;
    // The destination reads as zeros already (a sparse file sized by the
    // pull): skipping zeros keeps it sparse. An archive grows as written.
    writeOptions.holes = skipZeros;
    // The buffers are huge pages (the writer's default): direct writes from
    // small pages kept the device on each piece about a third longer.
    // A disk's range takes its pieces in any order; an archive, and any
    // range whose written point someone hears of, grows piece after piece;
    // a file in memory takes one write at a time whatever the writers.
    writeOptions.writers =
        compressed && !settings_.written && !platform::SparseFileWriter::inMemory(file.get()) ? settings_.writers : 1;
    if (settings_.directFd) {
        writeOptions.directFD = *settings_.directFd;
        if (*settings_.directFd < 0) writeOptions.direct = false;
    }
    writeOptions.directRefused = settings_.directRefused;
    platform::SparseFileWriter writer(file.get(), writeOptions, [this](int error) {
        throwErrno("cannot write blob", destinationURL_, error);
    });
    PieceWriter pieces(writer, offset_, skipZeros, expectation_.decodedSize, settings_.written);
    if (settings_.written) settings_.written(0);

    OCI::DigestBuilder digest;
    std::thread hasher([&] { hashBlocks(failure, ring, digest); });
    DecodedBlob decoded;
    std::thread decoder(
        [&] { decodeBlocks(failure, ring, pieces, compressed, settings_.decompressPieceSize, decoded); });

    int64_t receivedBytes = 0;
    const std::exception_ptr transferError =
        receiveBlocks(request_, settings_.session, expectation_.size, failure, ring, observer, receivedBytes);
    hasher.join();
    decoder.join();
    // A stage's own failure says more than the stop it caused in curl.
    failure.rethrowIfFailed();
    if (transferError) std::rethrow_exception(transferError);

    checkReceived(receivedBytes, digest.finish().value, decoded.finished, decoded.bytes, decoded.overflowed);
}

bool BlobDownloader::skipsZeros(int fd) const {
    // All-zero pieces are skipped only where the destination reads as
    // zeros: an earlier attempt may have left other bytes in this range, so
    // it is cleared first. Where it cannot be, this attempt writes its zeros.
    // Without a known range the caller vouches for the zeros.
    const bool compressed = format_ == OCI::DiskFormat::compressed;
    if (!compressed || !expectation_.decodedSize || settings_.rangeReadsAsZeros) return compressed;
    try {
        return punchHole(fd, offset_, *expectation_.decodedSize);
    } catch (const std::system_error& error) {
        throwErrno("cannot clear the blob's range", destinationURL_, error.code().value());
    }
}

void BlobDownloader::checkReceived(int64_t receivedBytes, const std::string& actualDigest, bool decoderFinished,
                                   uint64_t decodedBytes, bool decodedOverflow) const {
    if (expectation_.size && receivedBytes != *expectation_.size) {
        throw RegistryError::digestMismatch("received " + std::to_string(receivedBytes) + " of " +
                                            std::to_string(*expectation_.size) + " bytes");
    }
    if (expectation_.digest && actualDigest != *expectation_.digest) {
        throw RegistryError::digestMismatch("expected " + *expectation_.digest + ", got " + actualDigest);
    }
    // The blob is the one named: a length that does not fit is the range's fault.
    if (decodedOverflow) {
        throw RegistryError::rangeMismatch("decompresses to more than the " +
                                           std::to_string(*expectation_.decodedSize) + " bytes of its range");
    }
    if (format_ == OCI::DiskFormat::compressed) {
        if (!decoderFinished) throw platform::LZ4StreamError("LZ4 stream: truncated, no end-of-stream marker");
        if (expectation_.decodedSize && decodedBytes != *expectation_.decodedSize) {
            throw RegistryError::rangeMismatch("decompresses to " + std::to_string(decodedBytes) + " bytes, not the " +
                                               std::to_string(*expectation_.decodedSize) + " bytes of its range");
        }
    }
}

std::shared_ptr<BlockReserve> pullReceiveReserve(const BlobDownloaderSettings& settings) {
    constexpr size_t reserveBytes = 24u << 20;
    return std::make_shared<BlockReserve>(reserveBytes / settings.receiveBlockSize, settings.receiveBlockSize);
}

// ---------------------------------------------------------------- upload

BlobUploader::BlobUploader(HTTPRequest request, BlobUploadSource source,
                           std::shared_ptr<ImageTransportProgress> progress, URLSessionConfiguration session)
    : request_(std::move(request)), source_(std::move(source)), progress_(std::move(progress)), session_(session) {}

BlobUploader::BlobUploader(HTTPRequest request, BlobUploadSource source, uint64_t offset, int64_t size,
                           std::shared_ptr<ImageTransportProgress> progress, URLSessionConfiguration session)
    : request_(std::move(request)),
      source_(std::move(source)),
      progress_(std::move(progress)),
      offset_(offset),
      size_(size),
      session_(session) {}

void BlobUploader::run(const BlobTransferObserver& observer) {
    auto response = send(observer);
    checkStatusCode(response);
    if (response.statusCode != 201) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
}

HTTPResponse BlobUploader::send(const BlobTransferObserver& observer) {
    uint64_t offset = offset_.value_or(0);
    int64_t size;
    if (size_) {
        size = *size_;
    } else {
        struct stat st {};
        if (::fstat(source_.fd, &st) != 0) throwErrno("cannot read upload source", source_.url);
        size = int64_t(st.st_size);
    }
    auto stream = std::make_unique<ChunkInputStream>(source_, offset, size);
    stream->open();

    HTTPStreamDelegate delegate;
    delegate.bodySize = size;
    delegate.readBody = [&](uint8_t* buffer, size_t max) -> size_t {
        long n = stream->read(buffer, max);
        if (n < 0) {
            throwErrno("cannot read upload source", source_.url, errno ? errno : EIO);
        }
        return size_t(n);
    };
    delegate.rewindBody = [&] {
        // The session asks for the body again: a fresh stream over the region.
        stream = std::make_unique<ChunkInputStream>(source_, offset, size);
        stream->open();
        return true;
    };
    delegate.didSendBodyData = [&](int64_t sent) {
        if (observer) observer(sent);
    };

    URLSession session(session_);
    auto response = session.perform(request_, delegate);
    stream->close();
    if (response.statusCode == 0) throw BlobUploaderError();
    return response;
}

// ---------------------------------------------------------------- region stream

ChunkInputStream::ChunkInputStream(BlobUploadSource source, uint64_t offset, int64_t totalBytesToRead)
    : source_(std::move(source)), offset_(offset), totalBytesToRead_(totalBytesToRead < 0 ? 0 : totalBytesToRead) {}

ChunkInputStream::~ChunkInputStream() = default;

void ChunkInputStream::open() { status_ = Status::open; }

long ChunkInputStream::read(uint8_t* buffer, size_t maxLength) {
    int64_t left = totalBytesToRead_ - bytesRead_;
    if (left <= 0 || maxLength == 0) return 0;
    size_t want = size_t(std::min<int64_t>(left, int64_t(maxLength)));
    ssize_t n = retryOnInterrupt(
        [&] { return ::pread(source_.fd, buffer, want, off_t(offset_ + uint64_t(bytesRead_))); });
    if (n < 0) return -1;
    bytesRead_ += n;
    if (bytesRead_ == totalBytesToRead_) status_ = Status::atEnd;
    return long(n);
}

void ChunkInputStream::close() { status_ = Status::closed; }

}  // namespace tesk
