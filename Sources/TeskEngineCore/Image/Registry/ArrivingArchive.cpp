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

void ArrivingArchive::complete(size_t layer) { written(layer, sizes_.at(layer)); }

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
    return n;
}

void ArrivingArchive::write(const uint8_t*, size_t) { throw std::logic_error("the arriving archive is read only"); }

}  // namespace tesk
