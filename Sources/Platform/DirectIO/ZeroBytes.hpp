#pragma once

// Runs of zero bytes: how a sparse file's holes are found in bytes and
// written where a hole cannot be.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tesk::platform {

// Whether all `size` bytes at `data` are zero; data fails at its first byte.
inline bool allZero(const uint8_t* data, size_t size) {
    if (size == 0) return true;
    if (data[0] != 0) return false;
    return std::memcmp(data, data + 1, size - 1) == 0;
}

// Zeros to write from, in pieces of at most this many.
alignas(64) inline constexpr uint8_t kZeroBytes[64 * 1024] = {};

}  // namespace tesk::platform
