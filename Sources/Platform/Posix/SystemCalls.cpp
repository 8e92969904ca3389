/*
 * Loops over write() until a buffer is used up, and turns errno values into message text.
 */
#include "Platform/Posix/SystemCalls.hpp"

#include <unistd.h>

#include <cstring>

namespace tesk::platform {

bool writeAll(int fd, const void* data, size_t size) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = retryOnInterrupt([&] { return ::write(fd, p, size); });
        if (n < 0) return false;
        // Without this exit, a write that makes no progress would repeat forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, std::string_view bytes) noexcept { return writeAll(fd, bytes.data(), bytes.size()); }

std::string errnoText() { return errnoText(errno); }

std::string errnoText(int errorNumber) {
    char buffer[256];
    // This form of strerror_r may return text stored outside buffer, so only the returned pointer
    // is read.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    if (!text || !*text) return std::to_string(errorNumber);
    return text;
}

}  // namespace tesk::platform
