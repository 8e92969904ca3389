#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/AppleArchive/AppleArchive.hpp"

namespace tesk::platform {

namespace {

constexpr uint8_t kContainerMagic[3] = {'p', 'b', 'z'};
constexpr size_t kContainerHeaderSize = 12;
constexpr size_t kBlockHeaderSize = 16;
// Larger blocks than this are refused on reading, so a forged header cannot
// make us allocate without bound. Writers here use 4 MiB.
constexpr uint64_t kMaxBlockSize = 256ull << 20;

void putBE64(uint8_t* out, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t getBE64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

std::string systemText(int error) { return std::strerror(error); }

class FileByteStream final : public ArchiveByteStream {
public:
    FileByteStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FileByteStream() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void write(const uint8_t* data, size_t size) override {
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ArchiveError("write failed on " + path_ + ": " + systemText(errno));
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    size_t read(uint8_t* data, size_t size) override {
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::read(fd_, data + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ArchiveError("read failed on " + path_ + ": " + systemText(errno));
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
    }

    void close() override {
        if (fd_ < 0) return;
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            throw ArchiveError("close failed on " + path_ + ": " + systemText(errno));
        }
    }

private:
    int fd_;
    std::string path_;
};

class CompressionByteStream final : public ArchiveByteStream {
public:
    CompressionByteStream(ArchiveByteStream& output, ArchiveCompression algorithm, size_t blockSize)
        : output_(output), algorithm_(algorithm), blockSize_(blockSize) {
        buffer_.reserve(blockSize_);
    }
    ~CompressionByteStream() override {
        try {
            close();
        } catch (...) {
        }
    }

    void write(const uint8_t* data, size_t size) override {
        if (closed_) throw ArchiveError("write on a closed compression stream");
        writeContainerHeader();
        while (size > 0) {
            size_t take = std::min(size, blockSize_ - buffer_.size());
            buffer_.insert(buffer_.end(), data, data + take);
            data += take;
            size -= take;
            if (buffer_.size() == blockSize_) flushBlock();
        }
    }

    size_t read(uint8_t*, size_t) override { throw ArchiveError("compression stream is write-only"); }

    void close() override {
        if (closed_) return;
        closed_ = true;
        writeContainerHeader();
        if (!buffer_.empty()) flushBlock();
    }

private:
    void writeContainerHeader() {
        if (headerWritten_) return;
        uint8_t header[kContainerHeaderSize];
        std::memcpy(header, kContainerMagic, 3);
        header[3] = static_cast<uint8_t>(algorithm_);
        putBE64(header + 4, blockSize_);
        output_.write(header, sizeof header);
        headerWritten_ = true;
    }

    static bool isZero(const std::vector<uint8_t>& bytes) {
        static const uint8_t zeros[4096] = {};
        for (size_t pos = 0; pos < bytes.size(); pos += sizeof zeros) {
            size_t n = std::min(sizeof zeros, bytes.size() - pos);
            if (std::memcmp(bytes.data() + pos, zeros, n) != 0) return false;
        }
        return true;
    }

    void flushBlock() {
        // Every block is encoded on its own, so the holes of a sparse disk
        // image (whole blocks of zeros) all encode alike: do it once.
        bool zeroBlock = buffer_.size() == blockSize_ && isZero(buffer_);
        if (zeroBlock && zeroBlockEncoding_.empty()) {
            zeroBlockEncoding_ = archiveEncodeLZ4Block(buffer_.data(), buffer_.size());
        }
        std::vector<uint8_t> encoded =
            zeroBlock ? zeroBlockEncoding_ : archiveEncodeLZ4Block(buffer_.data(), buffer_.size());
        // Stored size equal to the plain size marks a block kept as it is.
        bool raw = encoded.size() >= buffer_.size();
        const std::vector<uint8_t>& stored = raw ? buffer_ : encoded;
        uint8_t header[kBlockHeaderSize];
        putBE64(header, buffer_.size());
        putBE64(header + 8, stored.size());
        output_.write(header, sizeof header);
        output_.write(stored.data(), stored.size());
        buffer_.clear();
    }

    ArchiveByteStream& output_;
    ArchiveCompression algorithm_;
    size_t blockSize_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> zeroBlockEncoding_;
    bool headerWritten_ = false;
    bool closed_ = false;
};

class DecompressionByteStream final : public ArchiveByteStream {
public:
    explicit DecompressionByteStream(ArchiveByteStream& input) : input_(input) {}

    void write(const uint8_t*, size_t) override { throw ArchiveError("decompression stream is read-only"); }

    size_t read(uint8_t* data, size_t size) override {
        size_t done = 0;
        while (done < size) {
            if (position_ == plain_.size() && !nextBlock()) break;
            size_t take = std::min(size - done, plain_.size() - position_);
            std::memcpy(data + done, plain_.data() + position_, take);
            position_ += take;
            done += take;
        }
        return done;
    }

    void close() override {}

private:
    void readContainerHeader() {
        uint8_t header[kContainerHeaderSize];
        if (!input_.readExactly(header, sizeof header)) throw ArchiveError("not a compressed archive: empty input");
        if (std::memcmp(header, kContainerMagic, 3) != 0) throw ArchiveError("not a compressed archive");
        if (header[3] != static_cast<uint8_t>(ArchiveCompression::lz4)) {
            throw ArchiveError(std::string("unsupported archive compression '") + static_cast<char>(header[3]) + "'");
        }
        blockSize_ = getBE64(header + 4);
        if (blockSize_ == 0 || blockSize_ > kMaxBlockSize) {
            throw ArchiveError("archive block size out of range: " + std::to_string(blockSize_));
        }
        headerRead_ = true;
    }

    bool nextBlock() {
        if (!headerRead_) readContainerHeader();
        uint8_t header[kBlockHeaderSize];
        if (!input_.readExactly(header, sizeof header)) return false;
        uint64_t plainSize = getBE64(header);
        uint64_t storedSize = getBE64(header + 8);
        if (plainSize == 0 || plainSize > blockSize_) {
            throw ArchiveError("archive block plain size out of range: " + std::to_string(plainSize));
        }
        if (storedSize > plainSize) {
            throw ArchiveError("archive block stored size out of range: " + std::to_string(storedSize));
        }
        stored_.resize(storedSize);
        if (storedSize > 0 && !input_.readExactly(stored_.data(), storedSize)) {
            throw ArchiveError("truncated archive block");
        }
        plain_.resize(plainSize);
        if (storedSize == plainSize) {
            std::memcpy(plain_.data(), stored_.data(), plainSize);
        } else {
            archiveDecodeLZ4Block(stored_.data(), storedSize, plain_.data(), plainSize);
        }
        position_ = 0;
        return true;
    }

    ArchiveByteStream& input_;
    bool headerRead_ = false;
    uint64_t blockSize_ = 0;
    std::vector<uint8_t> stored_;
    std::vector<uint8_t> plain_;
    size_t position_ = 0;
};

}  // namespace

bool ArchiveByteStream::readExactly(uint8_t* data, size_t size) {
    if (size == 0) return true;
    size_t n = read(data, size);
    if (n == 0) return false;
    if (n < size) throw ArchiveError("truncated archive");
    return true;
}

std::unique_ptr<ArchiveByteStream> openFileStream(const std::filesystem::path& path, int openFlags,
                                                  mode_t permissions) {
    int fd = ::open(path.c_str(), openFlags | O_CLOEXEC, permissions);
    if (fd < 0) return nullptr;
    return std::make_unique<FileByteStream>(fd, path.string());
}

std::unique_ptr<ArchiveByteStream> compressionStream(ArchiveByteStream& output, ArchiveCompression algorithm,
                                                     size_t blockSize, uint64_t /*flags*/) {
    if (algorithm != ArchiveCompression::lz4 || blockSize == 0 || blockSize > kMaxBlockSize) return nullptr;
    return std::make_unique<CompressionByteStream>(output, algorithm, blockSize);
}

std::unique_ptr<ArchiveByteStream> decompressionStream(ArchiveByteStream& input, uint64_t /*flags*/) {
    return std::make_unique<DecompressionByteStream>(input);
}

}  // namespace tesk::platform
