#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "Platform/AppleArchive/ArchiveBuffers.hpp"
#include "Platform/DirectIO/ReadAhead.hpp"
#include "Platform/DirectIO/SparseFileWriter.hpp"
#include "Platform/Posix/SystemCalls.hpp"

namespace tesk::platform {

namespace {

constexpr uint8_t kContainerMagic[3] = {'p', 'b', 'z'};
constexpr size_t kContainerHeaderSize = 12;
constexpr size_t kBlockHeaderSize = 16;
// Larger blocks than this are refused on reading, so a forged header cannot
// make us allocate without bound. Writers here use 4 MiB.
constexpr uint64_t kMaxBlockSize = 256ull << 20;
constexpr int kMaxThreads = 8;
// Bytes of blocks a coder keeps in flight per worker thread (queued, being
// coded or waiting for their turn): one and a half of the usual 4 MiB, and
// never more than two blocks a thread.
constexpr uint64_t kInFlightPerThread = 6ull << 20;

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

int resolvedThreadCount(int requested) {
    if (requested > 0) return std::min(requested, kMaxThreads);
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(cores), 1, kMaxThreads);
}

// Blocks a coder may have in flight; below two, parallel work cannot overlap
// with the caller's and the coder runs on the caller's thread.
size_t inFlightBlocks(int threads, uint64_t blockSize) {
    if (threads <= 1) return 0;
    uint64_t byBytes = static_cast<uint64_t>(threads) * kInFlightPerThread / std::max<uint64_t>(blockSize, 1);
    uint64_t blocks = std::min<uint64_t>(byBytes, 2ull * static_cast<uint64_t>(threads));
    return blocks < 2 ? 0 : static_cast<size_t>(blocks);
}

// Blocks a decoder may have in flight. Decoding is far quicker than writing
// the result out, so a few blocks keep up; every further buffer is memory
// faulted in for nothing.
constexpr uint64_t kDecodeAheadBytes = 12ull << 20;

size_t decodeAheadBlocks(int threads, uint64_t blockSize) {
    if (threads <= 1) return 0;
    uint64_t byBytes = kDecodeAheadBytes / std::max<uint64_t>(blockSize, 1);
    uint64_t blocks = std::min<uint64_t>(byBytes, 2ull * static_cast<uint64_t>(threads));
    return static_cast<size_t>(std::max<uint64_t>(blocks, 2));
}

// Blocks a borrower may hold lent at once (the queues of an extracted
// file's two writers and the block it is given) that the pool still takes
// back, so that their memory is not faulted in anew.
constexpr size_t kLentBlocksKept = 5;

// The unit in which a decoded block's runs of zeros are found: the file
// system's block, the smallest hole a file can have.
constexpr size_t kZeroGrain = 4096;

bool isZero(const uint8_t* data, size_t size) {
    static const uint8_t zeros[4096] = {};
    for (size_t pos = 0; pos < size; pos += sizeof zeros) {
        size_t n = std::min(sizeof zeros, size - pos);
        if (std::memcmp(data + pos, zeros, n) != 0) return false;
    }
    return true;
}

template <class Buffer>
bool isZero(const Buffer& bytes) {
    return isZero(bytes.data(), bytes.size());
}

using archive_buffers::BlockBytes;
using archive_buffers::CodedBytes;

// Block buffers handed back and forth between the caller and the workers,
// so that a long archive does not allocate (and fault in) every block anew.
template <class Buffer>
class BufferPool {
public:
    // Keeps up to `keep` buffers of at least `capacity` bytes.
    BufferPool(size_t keep, size_t capacity) : keep_(keep), capacity_(capacity) {}

    Buffer take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                Buffer buffer = std::move(free_.back());
                free_.pop_back();
                buffer.clear();
                return buffer;
            }
        }
        Buffer buffer;
        buffer.reserve(capacity_);
        return buffer;
    }

    void give(Buffer&& buffer) {
        if (buffer.capacity() < capacity_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < keep_) free_.push_back(std::move(buffer));
    }

private:
    size_t keep_;
    size_t capacity_;
    std::mutex mutex_;
    std::vector<Buffer> free_;
};

// A fixed set of threads running jobs; results come back in the order the
// jobs went in, whichever finishes first. Destruction drops the jobs not yet
// started and waits for the running ones.
template <class Result>
class OrderedWorkers {
public:
    explicit OrderedWorkers(size_t threads) {
        try {
            for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~OrderedWorkers() { stop(); }
    OrderedWorkers(const OrderedWorkers&) = delete;
    OrderedWorkers& operator=(const OrderedWorkers&) = delete;

    template <class Job>
    void submit(Job&& job) {
        std::packaged_task<Result()> task(std::forward<Job>(job));
        results_.push_back(task.get_future());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

    size_t pending() const { return results_.size(); }

    // Waits for the oldest job; its exception is thrown here.
    Result takeOldest() {
        std::future<Result> result = std::move(results_.front());
        results_.pop_front();
        return result.get();
    }

private:
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    void work() {
        for (;;) {
            std::packaged_task<Result()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<Result()>> queue_;
    bool stopping_ = false;
    std::deque<std::future<Result>> results_;  // the caller's side only
    std::vector<std::thread> threads_;
};

class FileByteStream final : public ArchiveByteStream {
public:
    // `positioned`: read by position from the file's start, the offset of
    // the description (which may be shared) left alone.
    FileByteStream(int fd, std::string path, bool positioned = false)
        : fd_(fd), path_(std::move(path)), positioned_(positioned) {}
    ~FileByteStream() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void write(const uint8_t* data, size_t size) override {
        while (size > 0) {
            const ssize_t n = retryOnInterrupt([&] { return ::write(fd_, data, size); });
            if (n < 0) throw ArchiveError("write failed on " + path_ + ": " + errnoText(errno));
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    size_t read(uint8_t* data, size_t size) override {
        // An archive read from its start is read whole, in order: the kernel
        // reads it ahead in large windows, so that a file not in the cache
        // comes at the device's pace rather than one small read at a time.
        if (positioned_) {
            if (!ahead_) ahead_.emplace(fd_, position_);
            ahead_->reading(position_);
        }
        size_t done = 0;
        while (done < size) {
            const ssize_t n = retryOnInterrupt([&] {
                return positioned_ ? ::pread(fd_, data + done, size - done, static_cast<off_t>(position_))
                                   : ::read(fd_, data + done, size - done);
            });
            if (n < 0) throw ArchiveError("read failed on " + path_ + ": " + errnoText(errno));
            if (n == 0) break;
            done += static_cast<size_t>(n);
            position_ += static_cast<uint64_t>(n);
        }
        return done;
    }

    void close() override {
        if (fd_ < 0) return;
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            throw ArchiveError("close failed on " + path_ + ": " + errnoText(errno));
        }
    }

private:
    int fd_;
    std::string path_;
    bool positioned_;
    uint64_t position_ = 0;
    std::optional<ReadAhead> ahead_;
};

class DirectWriteByteStream final : public ArchiveByteStream {
public:
    DirectWriteByteStream(int fd, std::string path)
        : fd_(fd), path_(std::move(path)), writer_(fd, options(), [this](int error) {
              throw ArchiveError("write failed on " + path_ + ": " + errnoText(error));
          }) {}
    ~DirectWriteByteStream() override {
        if (buffer_) writer_.giveBack(*buffer_);
        try {
            writer_.finish();
        } catch (...) {
            // A destructor must not throw; a writer that needs the error calls close() itself.
        }
        if (fd_ >= 0) ::close(fd_);
    }

    void write(const uint8_t* data, size_t size) override {
        if (fd_ < 0) throw ArchiveError("write on a closed file stream: " + path_);
        while (size > 0) {
            if (!buffer_) {
                buffer_ = writer_.take();
                filled_ = 0;
            }
            const size_t n = std::min(size, writer_.capacity(start_) - filled_);
            std::memcpy(writer_.data(*buffer_, start_) + filled_, data, n);
            filled_ += n;
            data += n;
            size -= n;
            if (filled_ == writer_.capacity(start_)) submit();
        }
    }

    size_t read(uint8_t*, size_t) override { throw ArchiveError("file stream is write-only: " + path_); }

    void close() override {
        if (fd_ < 0) return;
        const int fd = fd_;
        fd_ = -1;
        try {
            if (buffer_ && filled_ > 0) submit();
            writer_.finish();
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0 && errno != EINTR) {
            throw ArchiveError("close failed on " + path_ + ": " + errnoText(errno));
        }
    }

private:
    static SparseFileWriter::Options options() {
        SparseFileWriter::Options options;
        options.bufferSize = 4u << 20;
        options.buffers = 3;
        options.holes = false;
        return options;
    }

    void submit() {
        writer_.submit(*buffer_, filled_, start_);
        start_ += filled_;
        buffer_.reset();
    }

    int fd_;
    std::string path_;
    SparseFileWriter writer_;
    std::optional<size_t> buffer_;
    uint64_t start_ = 0;  // where the buffer's bytes go in the file
    size_t filled_ = 0;
};

// One block as the container stores it: the LZ4 stream, or the plain bytes
// when compression did not pay off.
struct StoredBlock {
    uint64_t plainSize = 0;
    BlockBytes bytes;
};

class CompressionByteStream final : public ArchiveByteStream {
public:
    CompressionByteStream(ArchiveByteStream& output, ArchiveCompression algorithm, size_t blockSize, int threads)
        : output_(output),
          algorithm_(algorithm),
          blockSize_(blockSize),
          inFlight_(inFlightBlocks(threads, blockSize)),
          pool_(2 * inFlight_ + 2, archiveLZ4BlockBound(blockSize)) {
        if (inFlight_ > 0) {
            workers_ = std::make_unique<OrderedWorkers<StoredBlock>>(std::min<size_t>(inFlight_, static_cast<size_t>(threads)));
        }
        buffer_ = pool_.take();
    }
    ~CompressionByteStream() override {
        try {
            close();
        } catch (...) {
            // A destructor must not throw; a writer that needs the error calls close() itself.
        }
        workers_.reset();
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

    // Whole blocks are filled on the workers, each right before it is
    // encoded; the parts of a block shared with other writes on this thread.
    void writeFilled(uint64_t size, const Filler& fill) override {
        if (closed_) throw ArchiveError("write on a closed compression stream");
        writeContainerHeader();
        uint64_t at = 0;
        auto fillHere = [&](uint64_t n) {
            const size_t old = buffer_.size();
            buffer_.resize(old + n);
            if (fill(buffer_.data() + old, at, static_cast<size_t>(n))) std::memset(buffer_.data() + old, 0, n);
            at += n;
            if (buffer_.size() == blockSize_) flushBlock();
        };
        if (!buffer_.empty()) fillHere(std::min<uint64_t>(size, blockSize_ - buffer_.size()));
        if (workers_) {
            try {
                while (size - at >= blockSize_) {
                    while (workers_->pending() >= inFlight_) writeStored(workers_->takeOldest());
                    BlockBytes plain = pool_.take();
                    plain.resize(blockSize_);
                    workers_->submit([this, &fill, from = at, plain = std::move(plain)]() mutable {
                        const bool zeros = fill(plain.data(), from, plain.size());
                        return encodeBlock(std::move(plain), zeros);
                    });
                    at += blockSize_;
                }
                // The jobs refer to `fill`: none may outlive this call.
                while (workers_->pending() > 0) writeStored(workers_->takeOldest());
            } catch (...) {
                while (workers_->pending() > 0) {
                    try {
                        workers_->takeOldest();
                    } catch (...) {
                        // The first failure is the one reported.
                    }
                }
                throw;
            }
        }
        while (at < size) fillHere(std::min<uint64_t>(size - at, blockSize_ - buffer_.size()));
    }

    size_t read(uint8_t*, size_t) override { throw ArchiveError("compression stream is write-only"); }

    void close() override {
        if (closed_) return;
        closed_ = true;
        writeContainerHeader();
        if (!buffer_.empty()) flushBlock();
        while (workers_ && workers_->pending() > 0) writeStored(workers_->takeOldest());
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

    // Runs on a worker, or on the caller's thread without workers.
    // `zeros`: the caller knows the block to be all zeros and left it unwritten.
    StoredBlock encodeBlock(BlockBytes plain, bool zeros = false) {
        BlockBytes encoded = pool_.take();
        bool smaller;
        // Every block is encoded on its own, so the holes of a sparse disk
        // image (whole blocks of zeros) all encode alike: do it once.
        if (plain.size() == blockSize_ && (zeros || isZero(plain))) {
            std::call_once(zeroBlockOnce_, [&] {
                const BlockBytes block(blockSize_, 0);
                zeroBlockSmaller_ = archiveEncodeLZ4Block(block.data(), block.size(), zeroBlockEncoding_);
            });
            if (!zeroBlockSmaller_ && zeros) std::memset(plain.data(), 0, plain.size());
            smaller = zeroBlockSmaller_;
            if (smaller) encoded.assign(zeroBlockEncoding_.begin(), zeroBlockEncoding_.end());
        } else {
            smaller = archiveEncodeLZ4Block(plain.data(), plain.size(), encoded);
        }
        StoredBlock block;
        block.plainSize = plain.size();
        // Stored size equal to the plain size marks a block kept as it is.
        if (smaller) {
            block.bytes = std::move(encoded);
            pool_.give(std::move(plain));
        } else {
            block.bytes = std::move(plain);
            pool_.give(std::move(encoded));
        }
        return block;
    }

    void writeStored(StoredBlock block) {
        uint8_t header[kBlockHeaderSize];
        putBE64(header, block.plainSize);
        putBE64(header + 8, block.bytes.size());
        output_.write(header, sizeof header);
        output_.write(block.bytes.data(), block.bytes.size());
        pool_.give(std::move(block.bytes));
    }

    void flushBlock() {
        BlockBytes plain = std::move(buffer_);
        buffer_ = pool_.take();
        if (!workers_) {
            writeStored(encodeBlock(std::move(plain)));
            return;
        }
        // In order, and never more than inFlight_ blocks held at once.
        while (workers_->pending() >= inFlight_) writeStored(workers_->takeOldest());
        workers_->submit([this, plain = std::move(plain)]() mutable { return encodeBlock(std::move(plain)); });
    }

    ArchiveByteStream& output_;
    ArchiveCompression algorithm_;
    size_t blockSize_;
    size_t inFlight_;
    BufferPool<BlockBytes> pool_;
    BlockBytes buffer_;
    std::once_flag zeroBlockOnce_;
    bool zeroBlockSmaller_ = false;
    BlockBytes zeroBlockEncoding_;
    bool headerWritten_ = false;
    bool closed_ = false;
    std::unique_ptr<OrderedWorkers<StoredBlock>> workers_;  // last: stopped before the rest goes
};

// The default lend's buffer of its own, held by its one borrower alone.
class OwnLentBuffer final : public ArchiveByteStream::Lender {
public:
    explicit OwnLentBuffer(size_t size) : bytes(size) {}
    void handBack() noexcept override { delete this; }
    std::vector<uint8_t> bytes;
};

// The bytes of one grain lent on their own, where a grain of the file
// starts, as the decoded blocks lie.
class OwnLentGrain final : public ArchiveByteStream::Lender {
public:
    void handBack() noexcept override { delete this; }
    alignas(ArchiveByteStream::kLendAlignment) uint8_t bytes[ArchiveByteStream::kLendAlignment];
};

// A decoded block's buffer once lent: the stream that decoded it is one of
// its holders and every Lent of it another; the last to let go gives it to
// the pool.
class LentBlock final : public ArchiveByteStream::Lender {
public:
    LentBlock(BlockBytes held, std::shared_ptr<BufferPool<BlockBytes>> pool)
        : bytes(std::move(held)), pool_(std::move(pool)) {}

    // Lets go of the stream's own hold.
    struct StreamHold {
        void operator()(LentBlock* block) const noexcept { block->handBack(); }
    };

    // Only the stream lends, while its own hold keeps the count from
    // reaching zero: the increment needs no order.
    ArchiveByteStream::Lent lend() noexcept {
        holders_.fetch_add(1, std::memory_order_relaxed);
        return ArchiveByteStream::Lent(*this);
    }
    // No borrower holds it: acquire, so that each one's last read of the
    // bytes comes before what the stream then does with them.
    bool heldByStreamAlone() const noexcept { return holders_.load(std::memory_order_acquire) == 1; }

    void handBack() noexcept override {
        if (holders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        pool_->give(std::move(bytes));
        delete this;
    }

    BlockBytes bytes;

private:
    std::atomic<size_t> holders_{1};
    std::shared_ptr<BufferPool<BlockBytes>> pool_;
};

class DecompressionByteStream final : public ArchiveByteStream {
public:
    DecompressionByteStream(ArchiveByteStream& input, int threads) : input_(input), threads_(threads) {}
    ~DecompressionByteStream() override { workers_.reset(); }

    void write(const uint8_t*, size_t) override { throw ArchiveError("decompression stream is read-only"); }

    size_t read(uint8_t* data, size_t size) override {
        if (failure_) std::rethrow_exception(failure_);
        size_t done = 0;
        try {
            while (done < size) {
                if (position_ == plain_.size && !nextBlock()) break;
                size_t take = std::min(size - done, plain_.size - position_);
                if (!plain_.begin) {
                    std::memset(data + done, 0, take);
                } else {
                    std::memcpy(data + done, plain_.begin + position_, take);
                }
                position_ += take;
                done += take;
            }
        } catch (...) {
            fail();
            throw;
        }
        return done;
    }

    // What is left of a block of zeros, or of a run of zeros in a block, goes
    // back uncopied.
    size_t readSparse(uint8_t* data, size_t size, bool& zeros) override {
        zeros = false;
        if (size == 0 || !nextBytes()) return 0;
        // Only up to the block's end, so that the run of zeros a next block may
        // start is told apart.
        size_t take = std::min(size, plain_.size - position_);
        if (!plain_.zeros) {
            // The block's own runs of zeros: up to the next one, or to the end
            // of the one the reader is in.
            const auto& runs = plain_.zeroRuns;
            skipPassedRuns();
            if (run_ == runs.size() || runs[run_].first > position_) {
                if (run_ < runs.size()) take = std::min(take, runs[run_].first - position_);
                return read(data, take);
            }
            take = std::min(take, runs[run_].first + runs[run_].second - position_);
        }
        position_ += take;
        zeros = true;
        return take;
    }

    // The rest of the block, or what of it was asked for, in the block's own
    // buffer; the buffer goes back to the pool once the stream and every
    // borrower are done with it.
    //
    // Once asked to align, a piece that would end inside a grain stops at
    // the grain's start when the caller wants more: that grain's bytes go
    // ahead of the next block in its buffer, so that every grain between
    // two blocks is written whole, direct, rather than in two partial
    // writes the ordinary way.
    Lent lend(size_t size) override {
        if (size == 0 || !nextBytes()) return {};
        size_t tail = size > plain_.size - position_ ? heldBackTail() : 0;
        if (tail > 0 && tail == plain_.size - position_) {
            Lent alone;
            if (!carryTail(tail, alone)) return alone;
            tail = size > plain_.size ? heldBackTail() : 0;
        }
        const size_t left = plain_.size - position_;
        const size_t length = tail > 0 && tail < left ? left - tail : std::min(size, left);
        Lent lent;
        if (!plain_.zeros) {
            placeAsAligned();
            if (!lentBlock_) lentBlock_.reset(new LentBlock(std::move(plain_.bytes), pool_));
            lent = lentBlock_->lend();
            lent.data = plain_.begin + position_;
            lent.zerosComplete = true;
            const size_t end = position_ + length;
            skipPassedRuns();
            for (size_t r = run_; r < plain_.zeroRuns.size() && plain_.zeroRuns[r].first < end; ++r) {
                const size_t from = std::max(plain_.zeroRuns[r].first, position_);
                const size_t to = std::min(plain_.zeroRuns[r].first + plain_.zeroRuns[r].second, end);
                lent.zeroRuns.emplace_back(from - position_, to - from);
            }
        }
        lent.size = length;
        position_ += length;
        return lent;
    }

    void alignLent() override {
        anchor_ = blockStart_ + position_;
        aligning_ = true;
    }

    void close() override {}

private:
    // A block as read from the input, before decoding.
    struct RawBlock {
        uint64_t plainSize = 0;
        // A block stored as it is is read into a block buffer, which becomes
        // its plain one; a compressed one into memory of its own size.
        BlockBytes stored;
        CodedBytes coded;
        bool compressed = false;
        // Where the block's plain bytes are to start in their buffer, so
        // that they lie as alignLent() asked; a block stored as it is is
        // read there already.
        size_t shift = 0;
        size_t storedAt = 0;
    };
    struct PlainBlock {
        BlockBytes bytes;  // empty for a block of zeros known from its encoding, or once lent
        const uint8_t* begin = nullptr;  // the plain bytes in `bytes`; nullptr for zeros known from the encoding
        size_t size = 0;
        bool zeros = false;  // every byte is zero
        // Otherwise its runs of zero grains (offset, length), in order: a
        // fragmented disk's holes rarely fill a block.
        std::vector<std::pair<size_t, size_t>> zeroRuns;
    };

    // Pool buffers hold a block shifted by up to this much.
    size_t bufferCapacity() const { return static_cast<size_t>(blockSize_) + kLendAlignment; }

    void fail() {
        failure_ = std::current_exception();
        workers_.reset();
    }

    // Moves to the next block when the current one is used up; false at the
    // end of the stream.
    bool nextBytes() {
        if (failure_) std::rethrow_exception(failure_);
        try {
            return position_ < plain_.size || nextBlock();
        } catch (...) {
            fail();
            throw;
        }
    }

    // A block decoded before alignLent() named its anchor is moved to where
    // the anchor puts it, in its own buffer, unless a borrower still holds
    // it: a move in memory costs far less than a write that cannot go
    // direct.
    void placeAsAligned() {
        if (lentBlock_ && !lentBlock_->heldByStreamAlone()) return;
        BlockBytes& bytes = lentBlock_ ? lentBlock_->bytes : plain_.bytes;
        const size_t want = static_cast<size_t>((blockStart_ - anchor_) & (kLendAlignment - 1));
        const auto have = static_cast<size_t>(plain_.begin - bytes.data());
        if (have == want || bytes.capacity() < want + plain_.size) return;
        bytes.resize(std::max(bytes.size(), want + plain_.size));
        std::memmove(bytes.data() + want, plain_.begin, plain_.size);
        plain_.begin = bytes.data() + want;
        // Its runs of zeros in the grains it now lies in.
        plain_.zeroRuns.clear();
        run_ = 0;
        findZeroRuns(plain_, want);
    }

    // The bytes of the current block's last grain, when they are to go
    // with the next block: 0 when the block ends on a grain, or when it
    // holds no bytes to move (a block of zeros is a hole whatever its ends).
    size_t heldBackTail() const {
        if (!aligning_ || !plain_.begin || plain_.zeros) return 0;
        return static_cast<size_t>((blockStart_ + plain_.size - anchor_) & (kLendAlignment - 1));
    }

    // Moves on to the next block with the current one's last `tail` bytes
    // placed right before its own. False when there is no such block to
    // take them (the end, a block of zeros, one that cannot be placed):
    // then `alone` lends them, in memory of their own.
    bool carryTail(size_t tail, Lent& alone) {
        uint8_t carried[kLendAlignment];
        std::memcpy(carried, plain_.begin + position_, tail);
        bool next = false;
        try {
            next = nextBlock();
        } catch (...) {
            fail();
            throw;
        }
        const bool takes = next && plain_.begin && !plain_.zeros;
        if (takes) placeAsAligned();
        if (!takes || static_cast<size_t>(plain_.begin - plain_.bytes.data()) != tail) {
            auto* own = new OwnLentGrain;
            alone = Lent(*own);
            std::memcpy(own->bytes, carried, tail);
            alone.data = own->bytes;
            alone.size = tail;
            // Shorter than a grain: no whole grain of zeros to miss.
            if (isZero(carried, tail)) alone.zeroRuns.emplace_back(0, tail);
            alone.zerosComplete = true;
            return false;
        }
        // The buffer's bytes before the block's own are free: the block was
        // read or decoded `tail` bytes into it.
        uint8_t* front = plain_.bytes.data();
        std::memcpy(front, carried, tail);
        plain_.begin = front;
        plain_.size += tail;
        blockStart_ -= tail;
        for (auto& run : plain_.zeroRuns) run.first += tail;
        // The grain they complete is a grain of zeros when both parts are.
        auto& runs = plain_.zeroRuns;
        if (isZero(carried, tail)) {
            if (!runs.empty() && runs.front().first == tail) {
                runs.front().first = 0;
                runs.front().second += tail;
            } else {
                runs.insert(runs.begin(), {0, tail});
            }
        }
        return true;
    }

    void skipPassedRuns() {
        const auto& runs = plain_.zeroRuns;
        while (run_ < runs.size() && runs[run_].first + runs[run_].second <= position_) ++run_;
    }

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
        inFlight_ = decodeAheadBlocks(threads_, blockSize_);
        // Raw and plain buffers of the blocks in flight, the current one's and
        // what a borrower holds lent.
        pool_ = std::make_shared<BufferPool<BlockBytes>>(2 * inFlight_ + 2 + kLentBlocksKept, bufferCapacity());
        if (inFlight_ > 0) {
            workers_ = std::make_unique<OrderedWorkers<PlainBlock>>(
                std::min<size_t>(inFlight_, static_cast<size_t>(threads_)));
        }
    }

    // False at the end of the input. Sizes are checked before anything is
    // allocated for them.
    bool readRawBlock(RawBlock& block) {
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
        block.plainSize = plainSize;
        block.shift = static_cast<size_t>((readPosition_ - anchor_) & (kLendAlignment - 1));
        block.compressed = storedSize < plainSize;
        block.storedAt = block.compressed ? 0 : block.shift;
        readPosition_ += plainSize;
        uint8_t* into = nullptr;
        if (block.compressed) {
            block.coded.resize(static_cast<size_t>(storedSize));
            into = block.coded.data();
        } else {
            if (block.stored.capacity() < bufferCapacity()) block.stored = pool_->take();
            block.stored.resize(block.storedAt + storedSize);
            into = block.stored.data() + block.storedAt;
        }
        if (storedSize > 0 && !input_.readExactly(into, storedSize)) throw ArchiveError("truncated archive block");
        return true;
    }

    // A full block of zeros is stored alike every time (the holes of a disk
    // image): once one has been decoded, its stored bytes are known and the
    // next ones need neither a buffer nor decoding.
    bool isKnownZeroBlock(const RawBlock& block) {
        if (!zeroEncodingKnown_.load(std::memory_order_acquire)) return false;
        return block.plainSize == blockSize_ && block.coded.size() == zeroEncoding_.size() &&
               std::memcmp(block.coded.data(), zeroEncoding_.data(), zeroEncoding_.size()) == 0;
    }

    void learnZeroBlock(const RawBlock& block) {
        if (block.plainSize != blockSize_ || block.coded.size() > blockSize_ / 64) return;
        std::lock_guard<std::mutex> lock(zeroEncodingMutex_);
        if (zeroEncodingKnown_.load(std::memory_order_relaxed)) return;
        zeroEncoding_.assign(block.coded.begin(), block.coded.end());
        zeroEncodingKnown_.store(true, std::memory_order_release);
    }

    // `plain` comes in empty; a stored-as-is block swaps buffers instead of
    // copying. Blocks of zeros are found here, on the worker, so that the
    // caller need not scan them.
    void decodeBlock(RawBlock& block, PlainBlock& plain) {
        plain.size = static_cast<size_t>(block.plainSize);
        plain.zeros = false;
        plain.zeroRuns.clear();
        plain.begin = nullptr;
        if (!block.compressed) {
            std::swap(plain.bytes, block.stored);
            plain.begin = plain.bytes.data() + block.storedAt;
            findZeroRuns(plain, block.shift);
            return;
        }
        if (isKnownZeroBlock(block)) {
            plain.zeros = true;
            return;
        }
        if (plain.bytes.capacity() < bufferCapacity()) plain.bytes.reserve(bufferCapacity());
        plain.bytes.resize(block.shift + block.plainSize);
        plain.begin = plain.bytes.data() + block.shift;
        archiveDecodeLZ4Block(block.coded.data(), block.coded.size(), plain.bytes.data() + block.shift, plain.size);
        findZeroRuns(plain, block.shift);
        if (plain.zeros) learnZeroBlock(block);
    }

    // The block's grains of zeros (short ones at its ends too), gathered
    // into runs; a block that is one run is a block of zeros. Grains lie as
    // the block's bytes lie in memory (`shift` past a grain's start), so
    // that runs of the plain bytes that alignLent() placed are runs of the
    // file's blocks.
    static void findZeroRuns(PlainBlock& plain, size_t shift) {
        const uint8_t* bytes = plain.begin;
        for (size_t at = 0; at < plain.size;) {
            const size_t n = std::min(kZeroGrain - (at + shift) % kZeroGrain, plain.size - at);
            if (isZero(bytes + at, n)) {
                auto& runs = plain.zeroRuns;
                if (!runs.empty() && runs.back().first + runs.back().second == at) {
                    runs.back().second += n;
                } else {
                    runs.emplace_back(at, n);
                }
            }
            at += n;
        }
        if (plain.zeroRuns.size() == 1 && plain.zeroRuns[0].second == plain.size) {
            plain.zeros = true;
            plain.zeroRuns.clear();
        }
    }

    // Reads blocks ahead and hands them to the workers, up to the in-flight
    // limit. A read failure becomes a job that fails in its turn, so the
    // blocks before it are still delivered first.
    void readAhead() {
        while (!inputDone_ && workers_->pending() < inFlight_) {
            RawBlock block;
            try {
                if (!readRawBlock(block)) {
                    inputDone_ = true;
                    return;
                }
            } catch (...) {
                inputDone_ = true;
                workers_->submit([error = std::current_exception()]() -> PlainBlock {
                    std::rethrow_exception(error);
                });
                return;
            }
            workers_->submit([this, block = std::move(block)]() mutable {
                PlainBlock plain;
                plain.bytes = pool_->take();
                decodeBlock(block, plain);
                pool_->give(std::move(block.stored));
                if (!plain.begin) pool_->give(std::move(plain.bytes));
                return plain;
            });
        }
    }

    // The current block's buffer goes back to the pool, unless it is lent:
    // then the last borrower gives it back.
    void releaseCurrent() {
        if (lentBlock_) {
            lentBlock_.reset();
        } else {
            pool_->give(std::move(plain_.bytes));
        }
        plain_.bytes = BlockBytes();
        plain_.begin = nullptr;
        // Used up, also when no block follows: a read at the end finds the
        // end again.
        plain_.size = 0;
        position_ = 0;
    }

    bool nextBlock() {
        if (!headerRead_) readContainerHeader();
        blockStart_ += plain_.size;
        if (!workers_) {
            RawBlock block;
            block.stored = std::move(stored_);
            block.coded = std::move(coded_);
            releaseCurrent();
            if (!readRawBlock(block)) return false;
            plain_.bytes = pool_->take();
            decodeBlock(block, plain_);
            stored_ = std::move(block.stored);
            coded_ = std::move(block.coded);
            position_ = 0;
            run_ = 0;
            return true;
        }
        readAhead();
        releaseCurrent();
        if (workers_->pending() == 0) return false;
        plain_ = workers_->takeOldest();
        position_ = 0;
        run_ = 0;
        // Keep the workers busy while the caller uses this block.
        readAhead();
        return true;
    }

    ArchiveByteStream& input_;
    int threads_;
    bool headerRead_ = false;
    uint64_t blockSize_ = 0;
    size_t inFlight_ = 0;
    bool inputDone_ = false;
    std::exception_ptr failure_;
    std::mutex zeroEncodingMutex_;
    std::atomic<bool> zeroEncodingKnown_{false};
    CodedBytes zeroEncoding_;  // written once, before zeroEncodingKnown_
    // Plain-stream positions: where the current block starts, where the
    // next block read from the input starts and the one alignLent() named.
    uint64_t blockStart_ = 0;
    uint64_t readPosition_ = 0;
    uint64_t anchor_ = 0;
    bool aligning_ = false;
    BlockBytes stored_;
    CodedBytes coded_;
    PlainBlock plain_;
    std::unique_ptr<LentBlock, LentBlock::StreamHold> lentBlock_;  // the current block's buffer, once lent
    size_t position_ = 0;
    size_t run_ = 0;  // the first of plain_.zeroRuns that may still lie ahead
    std::shared_ptr<BufferPool<BlockBytes>> pool_;
    std::unique_ptr<OrderedWorkers<PlainBlock>> workers_;  // last: stopped before the rest goes
};

}  // namespace

void ArchiveByteStream::writeFilled(uint64_t size, const Filler& fill) {
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, 1u << 20)));
    for (uint64_t at = 0; at < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
        if (fill(piece.data(), at, n)) std::memset(piece.data(), 0, n);
        write(piece.data(), n);
        at += n;
    }
}

ArchiveByteStream::Lent ArchiveByteStream::lend(size_t size) {
    auto* buffer = new OwnLentBuffer(std::min<size_t>(size, 1u << 20));
    Lent lent(*buffer);  // lets it go on a throw too
    bool zeros = false;
    lent.size = readSparse(buffer->bytes.data(), buffer->bytes.size(), zeros);
    if (lent.size > 0 && !zeros) {
        lent.data = buffer->bytes.data();
    } else {
        lent.handBack();
    }
    return lent;
}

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

std::unique_ptr<ArchiveByteStream> openFileWriteStream(const std::filesystem::path& path, mode_t permissions) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permissions);
    if (fd < 0) return nullptr;
    try {
        return std::make_unique<DirectWriteByteStream>(fd, path.string());
    } catch (...) {
        ::close(fd);
        throw;
    }
}

std::unique_ptr<ArchiveByteStream> fileReadStreamAt(int fd, const std::string& name) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    try {
        return std::make_unique<FileByteStream>(own, name, true);
    } catch (...) {
        ::close(own);
        throw;
    }
}

std::unique_ptr<ArchiveByteStream> fileWriteStream(int fd, const std::string& name) {
    try {
        return std::make_unique<DirectWriteByteStream>(fd, name);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

std::unique_ptr<ArchiveByteStream> compressionStream(ArchiveByteStream& output, ArchiveCompression algorithm,
                                                     size_t blockSize, uint64_t /*flags*/, int threadCount) {
    if (algorithm != ArchiveCompression::lz4 || blockSize == 0 || blockSize > kMaxBlockSize) return nullptr;
    return std::make_unique<CompressionByteStream>(output, algorithm, blockSize, resolvedThreadCount(threadCount));
}

std::unique_ptr<ArchiveByteStream> decompressionStream(ArchiveByteStream& input, uint64_t /*flags*/, int threadCount) {
    return std::make_unique<DecompressionByteStream>(input, resolvedThreadCount(threadCount));
}

}  // namespace tesk::platform
