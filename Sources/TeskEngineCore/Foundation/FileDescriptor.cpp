#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

#include <unistd.h>

namespace tesk {

void FileDescriptor::reset(int fd) noexcept {
    int old = std::exchange(fd_, fd);
    // Never retried on EINTR: on Linux the descriptor is gone either way.
    if (old >= 0 && old != fd) ::close(old);
}

int FileDescriptor::close() noexcept {
    int old = release();
    return old >= 0 ? ::close(old) : 0;
}

}  // namespace tesk
