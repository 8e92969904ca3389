#pragma once

// The files that make a directory an image bundle, by name: the bundle
// reads and writes them, the cache manager evicts only what has them all.

#include <cstddef>

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk::ImageBundleFiles {

inline constexpr const char* config = "config.json";
inline constexpr const char* disk = "disk.img";
inline constexpr const char* diskAux = "disk-aux.img";
inline constexpr const char* metadata = "metadata.json";

// What a bundle record read whole may be: the limits every reader of these
// records uses.
inline constexpr size_t metadataLimit = BundleRecordLimit::metadata;
inline constexpr size_t configLimit = BundleRecordLimit::imageConfig;

}  // namespace tesk::ImageBundleFiles
