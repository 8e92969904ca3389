#pragma once

// What export and import keep beside the image archive.

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace tesk {

// "manifest.json" beside an exported "image.aar": byte counts of the disk
// image (logical and allocated) and of the archive.
struct ImageArchiveManifest {
    static constexpr const char* fileName = "manifest.json";

    int64_t diskSizeFull = 0;
    int64_t diskSizeArchived = 0;
    int64_t diskUsage = 0;

    nlohmann::json toJSON() const;
    // All three keys must be integers; throws std::invalid_argument otherwise.
    static ImageArchiveManifest fromJSON(const nlohmann::json& json);
    // Throws the read or decode error.
    static ImageArchiveManifest read(const std::filesystem::path& url);
    void write(const std::filesystem::path& url) const;
};

// Names inside an exported image directory, and the archive's settings.
namespace ImageArchive {
inline constexpr const char* archiveFileName = "image.aar";
inline constexpr const char* fieldKeys = "TYP,PAT,LNK,DEV,DAT,UID,GID,MOD,FLG";
inline constexpr size_t blockSize = 4 * 1024 * 1024;

// The directory an import into `bundleURL` unpacks and stages in, below the
// temporary directory; also the import's lock. Named after the destination,
// so two imports into one bundle exclude each other.
std::filesystem::path importStagingDirectory(const std::filesystem::path& tmpDirURL,
                                             const std::filesystem::path& bundleURL);
}  // namespace ImageArchive

}  // namespace tesk
