#pragma once

// File names of a machine bundle and the default machine settings.

#include <cstddef>
#include <cstdint>

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace VMBundle {
inline constexpr const char* configFileName = "config.json";
inline constexpr const char* metadataFileName = "metadata.json";
inline constexpr const char* diskFileName = "disk.img";
inline constexpr const char* diskAuxFileName = "disk-aux.img";
inline constexpr const char* socketFileName = "run.sock";
// The most metadata (its Base64 text) one machine may carry: what one
// machine brings into a listing of all of them stays small beside the
// listing's other machines.
inline constexpr size_t maxMetadataSize = 1 << 20;
// A config.json with the most metadata, every byte of it escaped in JSON
// (six bytes at most), is still read.
static_assert(BundleRecordLimit::machineConfig >= 6 * maxMetadataSize + (size_t{1} << 20));
}  // namespace VMBundle

namespace VMDefaults {
inline constexpr int64_t cpu = 2;
inline constexpr uint64_t memory = 4096;  // MB
inline constexpr uint64_t diskSizeGB = 40;
inline constexpr int64_t displayWidth = 1920;
inline constexpr int64_t displayHeight = 1080;
inline constexpr int64_t displayDPI = 96;
inline constexpr bool dynamicResolution = false;
inline constexpr bool recovery = false;
inline constexpr bool disableGraphicalConsole = false;
inline constexpr bool detach = false;
inline constexpr bool fullUI = false;
}  // namespace VMDefaults

}  // namespace tesk
