#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "Platform/AppleArchive/ArchiveBuffers.hpp"

namespace tesk::platform {

namespace {

constexpr size_t kChunk = 4u << 20;
constexpr size_t kSparseGrain = 4096;
constexpr size_t kMaxNameLength = 255;
// Files with at least this much data are written with direct I/O.
constexpr size_t kDirectMinimum = kChunk;

std::string errnoText() { return std::strerror(errno); }

bool allZero(const uint8_t* data, size_t size) {
    static const uint8_t zeros[kSparseGrain] = {};
    while (size > 0) {
        size_t n = std::min(size, kSparseGrain);
        if (std::memcmp(data, zeros, n) != 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// Printable form of a name taken from an archive, for messages.
std::string printable(const std::string& name) {
    std::string out = "\"";
    for (unsigned char c : name.substr(0, 200)) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void checkName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        throw ArchiveError("archive entry path refused: " + printable(name));
    }
}

void pwriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ArchiveError("cannot write extracted file: " + errnoText());
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

// Writes the chunks of one file on a thread of its own, runs of zeros left
// as holes. Large files go through direct I/O where the file system has it:
// a fresh disk image then costs no page cache, whose first touch is what
// bounds buffered writing on a virtual machine. Chunks start on multiples
// of kChunk, so every write is page aligned; a short last page is written
// padded and the caller sizes the file afterwards.
class SparseFileWriter {
public:
    // One buffer is filled while the other is written.
    static constexpr size_t kBuffers = 2;

    // `buffers` get kBuffers buffers of kChunk bytes when they have fewer.
    SparseFileWriter(int fd, bool direct, std::vector<std::shared_ptr<uint8_t>>& buffers) : fd_(fd) {
        if (direct) {
            int flags = ::fcntl(fd, F_GETFL);
            direct_ = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
        }
        while (buffers.size() < kBuffers) buffers.push_back(archive_buffers::alignedLargeBuffer(kChunk));
        for (size_t i = 0; i < kBuffers; ++i) {
            buffers_[i] = buffers[i];
            free_.push_back(i);
        }
        thread_ = std::thread([this] { work(); });
    }
    ~SparseFileWriter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    SparseFileWriter(const SparseFileWriter&) = delete;
    SparseFileWriter& operator=(const SparseFileWriter&) = delete;

    // A buffer of kChunk bytes to fill; waits while all are being written.
    size_t take() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return failure_ || !free_.empty(); });
        if (failure_) std::rethrow_exception(failure_);
        size_t index = free_.front();
        free_.pop_front();
        return index;
    }
    uint8_t* data(size_t index) { return buffers_[index].get(); }
    // Hands back a buffer unused.
    void giveBack(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(index);
    }

    void submit(size_t index, size_t size, uint64_t offset) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back({index, size, offset});
        }
        cv_.notify_all();
    }

    // Waits for every chunk submitted; the first write failure is thrown.
    void finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return failure_ || (queue_.empty() && !writing_); });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    struct Job {
        size_t index;
        size_t size;
        uint64_t offset;
    };

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Job job = queue_.front();
            queue_.pop_front();
            writing_ = true;
            lock.unlock();
            std::exception_ptr error;
            try {
                writeSparse(buffers_[job.index].get(), job.size, job.offset);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            writing_ = false;
            free_.push_back(job.index);
            if (error && !failure_) failure_ = error;
            if (failure_) {
                for (const Job& dropped : queue_) free_.push_back(dropped.index);
                queue_.clear();
            }
            cv_.notify_all();
        }
    }

    // `data` has room up to the next page boundary past `n`.
    void writeSparse(uint8_t* data, size_t n, uint64_t offset) {
        size_t pos = 0;
        while (pos < n) {
            size_t grain = std::min(kSparseGrain, n - pos);
            if (allZero(data + pos, grain)) {
                pos += grain;
                continue;
            }
            size_t end = pos + grain;
            while (end < n && !allZero(data + end, std::min(kSparseGrain, n - end))) {
                end += std::min(kSparseGrain, n - end);
            }
            writeRun(data + pos, end - pos, offset + pos);
            pos = end;
        }
    }

    void writeRun(uint8_t* data, size_t size, uint64_t offset) {
        if (direct_) {
            size_t padded = (size + kSparseGrain - 1) / kSparseGrain * kSparseGrain;
            std::memset(data + size, 0, padded - size);
            ssize_t n;
            do {
                n = ::pwrite(fd_, data, padded, static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            if (n == static_cast<ssize_t>(padded)) return;
            if (n >= 0 || errno != EINVAL) {
                // Short: the rest goes the ordinary way below.
                size_t done = n < 0 ? 0 : std::min(static_cast<size_t>(n), size);
                data += done;
                size -= done;
                offset += done;
            }
            // A file system that takes the flag but not these writes.
            int flags = ::fcntl(fd_, F_GETFL);
            if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
            direct_ = false;
        }
        pwriteAll(fd_, data, size, offset);
    }

    int fd_;
    bool direct_ = false;  // only the writer thread touches it after the start
    std::shared_ptr<uint8_t> buffers_[kBuffers];
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<size_t> free_;
    std::deque<Job> queue_;
    bool writing_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace

ArchiveExtractStream::ArchiveExtractStream(const std::filesystem::path& destination, uint64_t /*flags*/,
                                           std::optional<std::set<std::string>> allowedNames)
    : destination_(destination), allowedNames_(std::move(allowedNames)) {
    directoryFD_ = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFD_ < 0) {
        throw ArchiveError("cannot open extraction directory " + destination.string() + ": " + errnoText());
    }
}

ArchiveExtractStream::~ArchiveExtractStream() { close(); }

void ArchiveExtractStream::close() {
    if (directoryFD_ >= 0) ::close(directoryFD_);
    directoryFD_ = -1;
}

void ArchiveExtractStream::extractEntry(const ArchiveHeader& header, ArchiveDecodeStream& decoder) {
    if (directoryFD_ < 0) throw ArchiveError("extract stream is closed");
    const ArchiveField* type = header.field("TYP");
    if (!type || type->subtype != '1') throw ArchiveError("archive entry without a type");
    const ArchiveField* path = header.field("PAT");
    if (path && path->subtype != 'P') throw ArchiveError("archive entry path is not a string");
    std::string name = path ? path->string : std::string();

    switch (static_cast<ArchiveEntryType>(type->integer)) {
        case ArchiveEntryType::directory:
            // Only the root entry: the destination already is that directory.
            if (!name.empty() && name != ".") throw ArchiveError("archive entry path refused: " + printable(name));
            decoder.skipBlobs();
            return;
        case ArchiveEntryType::regularFile:
            break;
        default:
            throw ArchiveError("archive entry type refused for " + printable(name) + ": only regular files are extracted");
    }
    checkName(name);
    if (allowedNames_ && allowedNames_->count(name) == 0) {
        // A file another writer added beside the expected ones: not ours.
        decoder.skipBlobs();
        skipped_.push_back(name);
        return;
    }

    // A fresh file each time: whatever sat under that name (a link among
    // them) is replaced, never followed.
    if (::unlinkat(directoryFD_, name.c_str(), 0) != 0 && errno != ENOENT) {
        throw ArchiveError("cannot replace " + (destination_ / name).string() + ": " + errnoText());
    }
    int fd = ::openat(directoryFD_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw ArchiveError("cannot create " + (destination_ / name).string() + ": " + errnoText());

    try {
        auto blobs = header.blobs();
        uint64_t size = 0;
        bool dataDone = false;
        std::vector<std::pair<size_t, size_t>> zeroRuns;  // offset, length
        for (size_t i = 0; i < blobs.size(); ++i) {
            if (i > 0) decoder.nextBlob();
            if (blobs[i].first != "DAT" || dataDone) continue;
            dataDone = true;
            SparseFileWriter writer(fd, blobs[i].second >= kDirectMinimum, writeBuffers_);
            for (;;) {
                // One chunk: data is copied in, runs the decoder knows to be
                // zeros are only noted, and a chunk of zeros alone is a hole.
                size_t index = writer.take();
                uint8_t* chunk = writer.data(index);
                size_t filled = 0, zeroBytes = 0;
                zeroRuns.clear();
                while (filled < kChunk) {
                    bool zeros = false;
                    size_t n = decoder.readBlobDataSparse(chunk + filled, kChunk - filled, zeros);
                    if (n == 0) break;
                    if (zeros) {
                        zeroRuns.emplace_back(filled, n);
                        zeroBytes += n;
                    }
                    filled += n;
                }
                if (zeroBytes == filled) {
                    writer.giveBack(index);
                } else {
                    for (auto [at, n] : zeroRuns) std::memset(chunk + at, 0, n);
                    writer.submit(index, filled, size);
                }
                size += filled;
                if (filled < kChunk) break;
            }
            writer.finish();
        }
        decoder.skipBlobs();
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            throw ArchiveError("cannot size extracted file " + (destination_ / name).string() + ": " + errnoText());
        }
        if (::close(fd) != 0 && errno != EINTR) {
            fd = -1;
            throw ArchiveError("cannot write extracted file " + (destination_ / name).string() + ": " + errnoText());
        }
        fd = -1;
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(directoryFD_, name.c_str(), 0);
        throw;
    }
}

void processArchive(ArchiveDecodeStream& decoder, ArchiveExtractStream& extractor) {
    while (auto header = decoder.readHeader()) extractor.extractEntry(*header, decoder);
}

}  // namespace tesk::platform
