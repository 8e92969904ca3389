#include "TeskEngineCore/Image/OCI/BlobTransfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Platform/Compression/LZ4Stream.hpp"
#include "TeskEngineCore/FileDescriptor.hpp"
#include "TeskEngineCore/PosixIO.hpp"
#include "TeskEngineCore/Image/OCI/RegistryError.hpp"

namespace tesk {

namespace {

bool allZero(const uint8_t* data, size_t size) {
    if (size == 0) return true;
    if (data[0] != 0) return false;
    return std::memcmp(data, data + 1, size - 1) == 0;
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

void BlobDownloader::run(const BlobTransferObserver& observer) {
    FileDescriptor file(::open(destinationURL_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) throwErrno("cannot open blob destination", destinationURL_);

    OCI::DigestBuilder digest;
    int64_t received = 0;
    uint64_t writePosition = offset_;
    const bool compressed = format_ == OCI::DiskFormat::compressed;
    platform::LZ4StreamDecoder decoder(settings_.decompressPieceSize);

    auto writePiece = [&](const uint8_t* piece, size_t size) {
        if (expectation_.decodedSize && writePosition - offset_ + size > *expectation_.decodedSize) {
            throw RegistryError::digestMismatch("decompressed blob is longer than " +
                                                std::to_string(*expectation_.decodedSize) + " bytes");
        }
        // The destination reads as zeros here already (a sparse file sized
        // by the pull): skipping zero pieces keeps it sparse.
        if (!allZero(piece, size)) pwriteAll(file.get(), piece, size, off_t(writePosition), destinationURL_, "cannot write blob");
        writePosition += size;
    };

    HTTPStreamDelegate delegate;
    delegate.didReceiveResponse = [](const HTTPResponse& response) {
        checkStatusCode(response);
        if (response.statusCode != 200) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
        return true;
    };
    delegate.didReceiveData = [&](const uint8_t* data, size_t size) {
        received += int64_t(size);
        if (expectation_.size && received > *expectation_.size) {
            throw RegistryError::digestMismatch("blob is longer than " + std::to_string(*expectation_.size) + " bytes");
        }
        digest.update(data, size);
        if (compressed) {
            decoder.push(data, size, writePiece);
        } else {
            pwriteAll(file.get(), data, size, off_t(writePosition), destinationURL_, "cannot write blob");
            writePosition += size;
        }
        if (observer) observer(int64_t(size));
    };

    URLSession session(settings_.session);
    session.perform(request_, delegate);

    // A response without body still has to pass the status check.
    if (received == 0) {
        // perform() delivered the response to the delegate already.
    }
    if (expectation_.size && received != *expectation_.size) {
        throw RegistryError::digestMismatch("received " + std::to_string(received) + " of " +
                                            std::to_string(*expectation_.size) + " bytes");
    }
    auto actual = digest.finish().value;
    if (expectation_.digest && actual != *expectation_.digest) {
        throw RegistryError::digestMismatch("expected " + *expectation_.digest + ", got " + actual);
    }
    if (compressed) {
        decoder.finish();
        if (expectation_.decodedSize && decoder.decodedSize() != *expectation_.decodedSize) {
            throw RegistryError::digestMismatch("decompressed to " + std::to_string(decoder.decodedSize()) +
                                                " bytes, expected " + std::to_string(*expectation_.decodedSize));
        }
    }
}

// ---------------------------------------------------------------- upload

BlobUploader::BlobUploader(HTTPRequest request, std::filesystem::path sourceURL,
                           std::shared_ptr<ImageTransportProgress> progress, URLSessionConfiguration session)
    : request_(std::move(request)), sourceURL_(std::move(sourceURL)), progress_(std::move(progress)), session_(session) {}

BlobUploader::BlobUploader(HTTPRequest request, std::filesystem::path sourceURL, uint64_t offset, int64_t size,
                           std::shared_ptr<ImageTransportProgress> progress, URLSessionConfiguration session)
    : request_(std::move(request)),
      sourceURL_(std::move(sourceURL)),
      progress_(std::move(progress)),
      offset_(offset),
      size_(size),
      session_(session) {}

void BlobUploader::run(const BlobTransferObserver& observer) {
    uint64_t offset = offset_.value_or(0);
    int64_t size;
    if (size_) {
        size = *size_;
    } else {
        size = int64_t(std::filesystem::file_size(sourceURL_));
    }
    auto stream = std::make_unique<ChunkInputStream>(sourceURL_, offset, size);
    stream->open();

    HTTPStreamDelegate delegate;
    delegate.bodySize = size;
    delegate.readBody = [&](uint8_t* buffer, size_t max) -> size_t {
        long n = stream->read(buffer, max);
        if (n < 0) {
            throw std::filesystem::filesystem_error("cannot read upload source", sourceURL_,
                                                    std::error_code(errno ? errno : EIO, std::generic_category()));
        }
        return size_t(n);
    };
    delegate.rewindBody = [&] {
        // The session asks for the body again: a fresh stream over the region.
        stream = std::make_unique<ChunkInputStream>(sourceURL_, offset, size);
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
    checkStatusCode(response);
    if (response.statusCode != 201) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
}

// ---------------------------------------------------------------- region stream

ChunkInputStream::ChunkInputStream(std::filesystem::path sourceURL, uint64_t offset, int64_t totalBytesToRead)
    : sourceURL_(std::move(sourceURL)), offset_(offset), totalBytesToRead_(totalBytesToRead < 0 ? 0 : totalBytesToRead) {}

ChunkInputStream::~ChunkInputStream() {
    if (fd_ >= 0) ::close(fd_);
}

void ChunkInputStream::open() { status_ = Status::open; }

long ChunkInputStream::read(uint8_t* buffer, size_t maxLength) {
    int64_t left = totalBytesToRead_ - bytesRead_;
    if (left <= 0 || maxLength == 0) return 0;
    if (fd_ < 0) {
        fd_ = ::open(sourceURL_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return -1;
    }
    size_t want = size_t(std::min<int64_t>(left, int64_t(maxLength)));
    ssize_t n;
    do {
        n = ::pread(fd_, buffer, want, off_t(offset_ + uint64_t(bytesRead_)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    bytesRead_ += n;
    if (bytesRead_ == totalBytesToRead_) status_ = Status::atEnd;
    return long(n);
}

void ChunkInputStream::close() {
    status_ = Status::closed;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace tesk
