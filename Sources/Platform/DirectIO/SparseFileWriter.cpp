#include "Platform/DirectIO/SparseFileWriter.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "Platform/DirectIO/ZeroBytes.hpp"
#include "Platform/Posix/RetryOnInterrupt.hpp"

namespace tesk::platform {

namespace {

constexpr size_t kGrain = SparseFileWriter::kAlignment;

// Mapped on its own, so page aligned, its pages faulted in only as they are
// first filled; asked for huge pages when `hugePages` (see Options).
std::shared_ptr<uint8_t> alignedBuffer(size_t size, bool hugePages) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (hugePages) ::madvise(p, size, MADV_HUGEPAGE);
    return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [size](uint8_t* q) { ::munmap(q, size); });
}

// Measured as the whole job, writes plus the final sync: see forSyncedFile.
constexpr bool kSyncedFilesDirect = true;

uint64_t roundUp(uint64_t value) { return (value + kGrain - 1) / kGrain * kGrain; }
uint64_t roundDown(uint64_t value) { return value / kGrain * kGrain; }

}  // namespace

SparseFileWriter::Options SparseFileWriter::forSyncedFile() {
    Options options;
    options.direct = kSyncedFilesDirect;
    options.writeBehind = kSyncedFilesDirect ? 0 : 32u << 20;
    return options;
}

SparseFileWriter::SparseFileWriter(int fd, Options options, Failure failure)
    : fd_(fd), options_(options), failure_(std::move(failure)) {
    options_.bufferSize = std::max(roundUp(options_.bufferSize), uint64_t(kGrain));
    options_.buffers = std::max<size_t>(options_.buffers, 1);
    for (size_t i = 0; i < options_.buffers; ++i) {
        buffers_.push_back(alignedBuffer(options_.bufferSize, options_.hugePages));
        free_.push_back(i);
    }
    options_.writers = std::max<size_t>(options_.writers, 1);
    if (options_.direct) {
        directFD_ = options_.directFD >= 0 ? ::fcntl(options_.directFD, F_DUPFD_CLOEXEC, 0) : openDirect(fd);
        directInUse_ = directFD_ >= 0;
        if (!directInUse_) refused(errno);
    }
    for (size_t i = 0; i < options_.writers; ++i) threads_.emplace_back([this] { work(); });
}

bool SparseFileWriter::inMemory(int fd) {
    struct statfs volume {};
    return ::fstatfs(fd, &volume) == 0 && (volume.f_type == TMPFS_MAGIC || volume.f_type == RAMFS_MAGIC);
}

int SparseFileWriter::openDirect(int fd) {
    // A description of its own, so that the caller's stays as it was and
    // the partial blocks can still be written through it.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
}

void SparseFileWriter::refused(int error) {
    if (options_.directRefused) options_.directRefused(error);
}

SparseFileWriter::~SparseFileWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& thread : threads_) thread.join();
    if (directFD_ >= 0) ::close(directFD_);
    if (refusedFD_ >= 0) ::close(refusedFD_);
}

size_t SparseFileWriter::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return error_ || !free_.empty(); });
    if (error_) std::rethrow_exception(error_);
    size_t index = free_.front();
    free_.pop_front();
    return index;
}

void SparseFileWriter::giveBack(size_t index) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_front(index);
    }
    cv_.notify_all();
}

void SparseFileWriter::submit(size_t index, size_t size, uint64_t offset, ZeroRuns zeros) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({index, size, offset, std::move(zeros), nullptr, nullptr, false});
    }
    cv_.notify_all();
}

void SparseFileWriter::submitLent(size_t index, const uint8_t* data, size_t size, uint64_t offset, ZeroRuns zeros,
                                  std::shared_ptr<const void> keep, bool zerosComplete) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({index, size, offset, std::move(zeros), data, std::move(keep), zerosComplete});
    }
    cv_.notify_all();
}

void SparseFileWriter::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return error_ || (queue_.empty() && writing_ == 0); });
    if (error_) std::rethrow_exception(error_);
}

bool SparseFileWriter::direct() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return directInUse_;
}

void SparseFileWriter::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++writing_;
        lock.unlock();
        std::exception_ptr error;
        try {
            const uint8_t* bytes = job.lent;
            if (!bytes) {
                bytes = data(job.index, job.offset);
                setZeros(data(job.index, job.offset), job.offset, job.size, job.zeros);
            }
            writeSparse(bytes, job.size, job.offset, job.zeros, job.zerosComplete);
            if (directFD_ < 0) writeOut(job.offset, job.size);
        } catch (...) {
            error = std::current_exception();
        }
        job.keep.reset();
        lock.lock();
        --writing_;
        // The buffer written last is taken next: a writer that keeps up
        // touches only the few buffers it needs.
        free_.push_front(job.index);
        if (error && !error_) error_ = error;
        if (error_) {
            for (const Job& dropped : queue_) free_.push_back(dropped.index);
            queue_.clear();
        }
        cv_.notify_all();
    }
}

// The zeros a buffer's piece was given as runs, set where they are written:
// every byte without holes, else the parts of grains that also hold data,
// which are looked at and written.
void SparseFileWriter::setZeros(uint8_t* data, uint64_t offset, size_t size, const ZeroRuns& zeros) const {
    const uint64_t end = offset + size;
    auto boundary = [&](uint64_t at) { return at % kGrain == 0 || at == offset || at == end; };
    for (const auto& [start, length] : zeros) {
        if (length == 0) continue;
        if (!options_.holes) {
            std::memset(data + start, 0, length);
            continue;
        }
        const uint64_t a = offset + start, b = a + length;
        if (!boundary(a)) std::memset(data + start, 0, std::min(roundUp(a), b) - a);
        if (!boundary(b)) {
            const uint64_t from = std::max(roundDown(b), a);
            std::memset(data + (from - offset), 0, b - from);
        }
    }
}

// Grains are the file's blocks, so that a run of data found here starts and
// ends on block boundaries except at the piece's own ends. A grain inside a
// known run of zeros is a hole without a look at its bytes: scanning the
// holes of a fragmented disk again cost as much as writing its data.
void SparseFileWriter::writeSparse(const uint8_t* data, size_t size, uint64_t offset, const ZeroRuns& zeros,
                                   bool zerosComplete) {
    const uint64_t end = offset + size;
    if (!options_.holes) {
        writeRun(data, size, offset);
        return;
    }
    auto grainEnd = [&](uint64_t at) { return std::min(roundDown(at) + kGrain, end); };
    // The known run that may hold the grain at `at`; grains are asked for in
    // increasing order.
    size_t run = 0;
    auto knownZeroUntil = [&](uint64_t at, uint64_t next) -> uint64_t {
        while (run < zeros.size() && offset + zeros[run].first + zeros[run].second <= at) ++run;
        if (run == zeros.size() || offset + zeros[run].first > at) return 0;
        const uint64_t runEnd = offset + zeros[run].first + zeros[run].second;
        if (next > runEnd) return 0;
        // Every whole grain up to the run's end.
        return std::max(next, runEnd == end ? end : roundDown(runEnd));
    };
    // Grains outside the known runs are looked at, unless the runs are all
    // there are: a scan of every byte of data holds up the writer, and the
    // writer is what an extraction waits for.
    auto unknownZeros = [&](uint64_t at, uint64_t next) {
        return !zerosComplete && allZero(data + (at - offset), next - at);
    };
    auto isZeroGrain = [&](uint64_t at, uint64_t next) {
        return knownZeroUntil(at, next) != 0 || unknownZeros(at, next);
    };
    uint64_t at = offset;
    while (at < end) {
        uint64_t next = grainEnd(at);
        if (uint64_t skip = knownZeroUntil(at, next)) {
            at = skip;
            continue;
        }
        if (unknownZeros(at, next)) {
            at = next;
            continue;
        }
        uint64_t runEnd = next;
        while (runEnd < end) {
            uint64_t after = grainEnd(runEnd);
            if (isZeroGrain(runEnd, after)) break;
            runEnd = after;
        }
        writeRun(data + (at - offset), runEnd - at, at);
        at = runEnd;
    }
}

void SparseFileWriter::writeRun(const uint8_t* data, size_t size, uint64_t offset) {
    const uint64_t end = offset + size;
    const uint64_t directStart = roundUp(offset), directEnd = roundDown(end);
    const int directFD = directFD_;
    if (directFD < 0 || directStart >= directEnd || !aligned(data, offset)) {
        writeOrdinary(data, size, offset);
        return;
    }
    if (directStart > offset) writeOrdinary(data, directStart - offset, offset);
    uint64_t at = directStart;
    while (at < directEnd) {
        const ssize_t n = retryOnInterrupt(
            [&] { return ::pwrite(directFD, data + (at - offset), directEnd - at, static_cast<off_t>(at)); });
        if (n > 0 && static_cast<uint64_t>(n) % kGrain == 0) {
            at += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno != EINVAL) fail(errno);
        // A file system that takes the flag but not these writes, or a
        // short write that left the alignment: the ordinary way from here.
        if (n > 0) at += static_cast<uint64_t>(n);
        const int error = errno;
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (directFD_ == directFD) {
                directFD_ = -1;
                refusedFD_ = directFD;
                directInUse_ = false;
                first = true;
            }
        }
        if (first && n < 0) refused(error);
        break;
    }
    writeOrdinary(data + (at - offset), end - at, at);
}

void SparseFileWriter::writeOut(uint64_t offset, size_t size) {
    auto range = [&](uint64_t at, uint64_t length, unsigned flags) {
        const int rc = retryOnInterrupt(
            [&] { return ::sync_file_range(fd_, static_cast<off_t>(at), static_cast<off_t>(length), flags); });
        if (rc == 0) return true;
        // A file that cannot do this (a pipe, some file systems): the
        // kernel's own write-back then, and the sync at the end.
        if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) return false;
        fail(errno);
    };
    std::lock_guard<std::mutex> guard(writingOutMutex_);
    if (options_.writeBehind == 0) return;
    if (!range(offset, size, SYNC_FILE_RANGE_WRITE)) {
        options_.writeBehind = 0;
        return;
    }
    writingOut_.emplace_back(offset, size);
    writingOutBytes_ += size;
    while (writingOutBytes_ > options_.writeBehind) {
        const auto [at, length] = writingOut_.front();
        writingOut_.pop_front();
        writingOutBytes_ -= length;
        range(at, length, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
}

void SparseFileWriter::fail(int error) {
    if (failure_) failure_(error);
    throw std::system_error(error, std::generic_category(), "cannot write file");
}

void SparseFileWriter::writeOrdinary(const uint8_t* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = retryOnInterrupt([&] { return ::pwrite(fd_, data, size, static_cast<off_t>(offset)); });
        if (n < 0) fail(errno);
        if (n == 0) fail(EIO);
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

}  // namespace tesk::platform
