#include "Platform/DirectIO/ReadAhead.hpp"

#include <fcntl.h>

#include <algorithm>
#include <string>

namespace tesk::platform {

int openDirectReads(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
}

ReadAhead::ReadAhead(int fd, uint64_t start, uint64_t window)
    : fd_(fd), window_(std::max<uint64_t>(window, 1u << 20)), requested_(start) {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    reading(start);
}

void ReadAhead::reading(uint64_t position) {
    // A jump (past a hole, say) starts the window anew from there.
    if (position > requested_ || position + window_ < requested_) requested_ = position;
    if (requested_ - position > window_ / 2) return;
    // In steps: the kernel reads at most its own readahead size per advice.
    constexpr uint64_t step = 4u << 20;
    const uint64_t until = position + window_;
    while (requested_ < until) {
        // Advice only: a failure costs speed, never bytes.
        ::posix_fadvise(fd_, static_cast<off_t>(requested_), static_cast<off_t>(step), POSIX_FADV_WILLNEED);
        requested_ += step;
    }
}

}  // namespace tesk::platform
