#pragma once

// The POSIX loops the stand-ins share: calls retried on EINTR, whole writes
// that survive short writes, and the text of an errno value for messages.

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "Platform/Posix/RetryOnInterrupt.hpp"

namespace tesk::platform {

// Writes every byte (short writes and EINTR retried). False when a write
// failed, errno set (EIO for a write that took nothing).
bool writeAll(int fd, const void* data, size_t size) noexcept;
bool writeAll(int fd, std::string_view bytes) noexcept;

// strerror's text of the current errno or of `errorNumber`, or the number
// in decimal when the library has no text for it. No program sets a locale,
// so the text is the C library's ASCII.
std::string errnoText();
std::string errnoText(int errorNumber);

}  // namespace tesk::platform
