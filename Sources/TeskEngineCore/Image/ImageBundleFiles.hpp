#pragma once

// The files that make a directory an image bundle, by name: the bundle
// reads and writes them, the cache manager evicts only what has them all.

namespace tesk::ImageBundleFiles {

inline constexpr const char* config = "config.json";
inline constexpr const char* disk = "disk.img";
inline constexpr const char* diskAux = "disk-aux.img";
inline constexpr const char* metadata = "metadata.json";

}  // namespace tesk::ImageBundleFiles
