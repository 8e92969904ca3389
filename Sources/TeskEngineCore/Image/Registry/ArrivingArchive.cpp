#include "TeskEngineCore/Image/Registry/ArrivingArchive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Platform/AppleArchive/ArchiveBuffers.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace {
// The reader lets go of what it has read in pieces of at least this much:
// one call per piece, not per read.
constexpr uint64_t kReleasePiece = 32u << 20;
// Direct reads take this much at a time, in a window on huge pages (few
// pieces for the device to take) that every read reuses.
constexpr uint64_t kWindow = 8u << 20;
constexpr uint64_t kBlock = 4096;
}  // namespace

ArrivingArchive::ArrivingArchive(int fd, std::string name, std::vector<uint64_t> layerSizes, int directFd)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), name_(std::move(name)), sizes_(std::move(layerSizes)) {
    if (!fd_) throwErrno("cannot open", name_);
    for (uint64_t size : sizes_) {
        starts_.push_back(total_);
        total_ += size;
    }
    written_.assign(sizes_.size(), 0);
    synced_.assign(sizes_.size(), false);
    if (directFd >= 0) {
        directFd_ = FileDescriptor(::fcntl(directFd, F_DUPFD_CLOEXEC, 0));
        if (!directFd_) throwErrno("cannot open", name_);
        window_ = static_cast<uint8_t*>(platform::archive_buffers::mapLarge(kWindow));
    }
}

ArrivingArchive::~ArrivingArchive() {
    if (window_) platform::archive_buffers::unmapLarge(window_, kWindow);
}

void ArrivingArchive::written(size_t layer, uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes = std::min(bytes, sizes_.at(layer));
        // A new attempt writes the range again: bytes of the last one that
        // were read already may not be the layer's.
        if (bytes < written_[layer] && claimed_ > starts_[layer]) rewritten_ = true;
        written_[layer] = bytes;
    }
    arrived_.notify_all();
}

void ArrivingArchive::complete(size_t layer) {
    written(layer, sizes_.at(layer));
    synced(layer);
}

void ArrivingArchive::synced(size_t layer) {
    uint64_t end = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        synced_.at(layer) = true;
        end = takeReleasable(0);
    }
    release(end);
}

uint64_t ArrivingArchive::takeReleasable(uint64_t least) {
    uint64_t durable = 0;
    for (size_t i = 0; i < sizes_.size() && synced_[i]; ++i) durable += sizes_[i];
    const uint64_t end = std::min(consumed_, durable);
    if (end <= released_ || (end - released_ < least && end < total_)) return 0;
    released_ = end;
    return end;
}

void ArrivingArchive::release(uint64_t end) const {
    // From the start each time: the cache holds a file in folios of up to
    // megabytes, and one that reaches past a range's end never leaves with
    // it. Only advice: a page that stays costs memory for a while, no more.
    if (end > 0) ::posix_fadvise(fd_.get(), 0, static_cast<off_t>(end), POSIX_FADV_DONTNEED);
}

void ArrivingArchive::stop(std::exception_ptr reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) stopped_ = reason ? reason : std::make_exception_ptr(std::runtime_error("archive stopped"));
    }
    arrived_.notify_all();
}

bool ArrivingArchive::rewritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rewritten_;
}

uint64_t ArrivingArchive::writtenEnd() const {
    uint64_t end = 0;
    for (size_t i = 0; i < sizes_.size(); ++i) {
        end += written_[i];
        if (written_[i] < sizes_[i]) break;
    }
    return end;
}

size_t ArrivingArchive::read(uint8_t* data, size_t size) {
    const uint64_t want = std::min<uint64_t>(position_ + size, total_);
    if (want <= position_) return 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait(lock, [&] { return writtenEnd() >= want || stopped_; });
        if (writtenEnd() < want) std::rethrow_exception(stopped_);
        claimed_ = std::max(claimed_, want);
    }
    const size_t n = static_cast<size_t>(want - position_);
    // What past the last whole block written is not in the window comes
    // the page cache's way.
    for (size_t done = directFd_ ? readDirect(data, want) : 0; done < n;) {
        const ssize_t got = retryOnInterrupt(
            [&] { return ::pread(fd_.get(), data + done, n - done, static_cast<off_t>(position_ + done)); });
        if (got < 0) throwErrno("cannot read", name_);
        if (got == 0) throwErrno("cannot read", name_, EIO);
        done += static_cast<size_t>(got);
    }
    position_ = want;
    uint64_t end = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        consumed_ = position_;
        end = takeReleasable(kReleasePiece);
    }
    release(end);
    return n;
}

size_t ArrivingArchive::readDirect(uint8_t* data, uint64_t want) {
    uint64_t at = position_;
    while (at < want) {
        if (at < windowStart_ || at >= windowEnd_) {
            // Whole blocks that are written, up to the window's size; a block
            // still being written may read as it was before. Claimed before
            // they are read, so that a layer's new attempt that rewrites
            // them is told of.
            const uint64_t start = at / kBlock * kBlock;
            uint64_t end = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const uint64_t written = writtenEnd();
                end = written == total_ ? (total_ + kBlock - 1) / kBlock * kBlock : written / kBlock * kBlock;
                end = std::min(end, start + kWindow);
                if (end <= at) break;
                claimed_ = std::max(claimed_, std::min(end, total_));
            }
            size_t got = 0;
            while (got < end - start) {
                const ssize_t r = retryOnInterrupt([&] {
                    return ::pread(directFd_.get(), window_ + got, static_cast<size_t>(end - start - got),
                                   static_cast<off_t>(start + got));
                });
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            windowStart_ = start;
            windowEnd_ = std::min<uint64_t>(start + got, total_);
            if (got < end - start && windowEnd_ < std::min(end, total_)) {
                // Refused (a file system whose direct reads need larger
                // blocks says EINVAL) or cut short: the rest of the pull
                // reads the page cache's way, which tells a real failure.
                directFd_.reset();
                windowStart_ = windowEnd_ = 0;
                break;
            }
        }
        const uint64_t take = std::min(want, windowEnd_) - at;
        std::memcpy(data + (at - position_), window_ + (at - windowStart_), static_cast<size_t>(take));
        at += take;
    }
    return static_cast<size_t>(at - position_);
}

void ArrivingArchive::write(const uint8_t*, size_t) { throw std::logic_error("the arriving archive is read only"); }

}  // namespace tesk
