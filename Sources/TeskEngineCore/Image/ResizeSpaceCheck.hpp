#pragma once

// The space check before a machine's disk grows, made by the image store
// against the volume of the data directory: it must hold the growth to the
// new size plus a buffer, counted from what the disk allocates now. It
// frees nothing (no cache is cleaned for a resize) and refuses with
// ImageBundleError (insufficientTotalSpace, insufficientSpace), or with
// SpaceStrategyError for a size below the current one or out of range.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tesk {

class GlobalConfig;

// layout gives the store's directories; vmImageURL is the machine's bundle
// directory; newImageSize in GiB, bufferSize in bytes; a root process hands
// the cache lock file to the lock owner.
void checkResizeSpace(const GlobalConfig& layout, const std::filesystem::path& vmImageURL, uint64_t newImageSize,
                      uint64_t bufferSize, const std::optional<std::string>& lockOwner);

}  // namespace tesk
