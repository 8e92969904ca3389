#include "TeskEngineCore/Image/Registry/ArrivingArchive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

ArrivingArchive::ArrivingArchive(int fd, std::string name, std::vector<uint64_t> layerSizes)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), name_(std::move(name)), sizes_(std::move(layerSizes)) {
    if (!fd_) throwErrno("cannot open", name_);
    for (uint64_t size : sizes_) {
        starts_.push_back(total_);
        total_ += size;
    }
    written_.assign(sizes_.size(), 0);
    synced_.assign(sizes_.size(), false);
}

namespace {
// The reader lets go of what it has read in pieces of at least this much:
// one call per piece, not per read.
constexpr uint64_t kReleasePiece = 32u << 20;
}  // namespace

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
    for (size_t done = 0; done < n;) {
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

void ArrivingArchive::write(const uint8_t*, size_t) { throw std::logic_error("the arriving archive is read only"); }

}  // namespace tesk
