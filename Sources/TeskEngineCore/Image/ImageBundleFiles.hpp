#pragma once

// The files that make a directory an image bundle, by name: the bundle
// reads and writes them, the cache manager evicts only what has them all.

namespace tesk::ImageBundleFiles {

inline constexpr const char* config = "config.json";
inline constexpr const char* disk = "disk.img";
inline constexpr const char* diskAux = "disk-aux.img";
inline constexpr const char* metadata = "metadata.json";

// What a bundle record read whole may be: the machine user writes these
// files, so nothing larger is ever read into memory.
inline constexpr unsigned long metadataLimit = 1ul << 20;
inline constexpr unsigned long configLimit = 1ul << 20;

}  // namespace tesk::ImageBundleFiles
