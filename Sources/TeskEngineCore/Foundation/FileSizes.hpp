#pragma once

// How much a file, or everything below a directory, takes: the space
// allocated on disk (a sparse disk counts only its data) or the logical
// size. Links count their own size and are never followed below the top;
// directories themselves count nothing. Also the GiB conversions that
// sizes given in whole gigabytes go through.

#include <cstdint>
#include <filesystem>

namespace tesk {

// Throw std::filesystem::filesystem_error when a size cannot be read.
uint64_t getAllocatedSize(const std::filesystem::path& url);
uint64_t getTotalSize(const std::filesystem::path& url);
// Rounded to the nearest whole GiB, halves away from zero.
uint64_t getAllocatedSizeInGB(const std::filesystem::path& url);
uint64_t getTotalSizeInGB(const std::filesystem::path& url);

// count * 2^30; callers reject counts of 2^34 and above before converting.
constexpr uint64_t gigabytesToBytes(uint64_t gigabytes) { return gigabytes * (1ull << 30); }
constexpr uint64_t kMaxGigabytes = (1ull << 34) - 1;

}  // namespace tesk
