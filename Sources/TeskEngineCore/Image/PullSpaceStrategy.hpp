#pragma once

// The space needs of the two pull layouts, read from the pulled manifest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"

namespace tesk {

// Strict base-ten readings of annotation values: digits only (a leading "-"
// for the signed form), no spaces, within range; nullopt otherwise.
std::optional<int64_t> parseSignedAnnotation(const std::string& text);
std::optional<uint64_t> parseUnsignedAnnotation(const std::string& text);

// Marker file of a finished disk chunk in a chunked pull's staging
// directory: the chunk's digest and its offset in the disk, so that a digest
// repeated at several offsets is marked once per copy.
std::string chunkMarkerName(const std::string& digest, uint64_t offset);

// Marker file of a finished layer in an archived pull's staging directory:
// its digest, with the position appended for a repeated digest so each copy
// vouches only for itself.
std::string archiveMarkerName(const std::vector<OCI::Descriptor>& layers, size_t index);

// Archived pull: the sizes of the layers without a marker in the staging
// directory, plus the disk usage from the manifest; 0 when nothing is missing.
struct ArchivePullStrategy : EnsureSpaceStrategy {
    ArchivePullStrategy(OCI::Manifest manifest, std::filesystem::path baseURL, std::filesystem::path tempDir,
                        std::vector<std::string> missingFiles)
        : manifest(std::move(manifest)),
          baseURL(std::move(baseURL)),
          tempDir(std::move(tempDir)),
          missingFiles(std::move(missingFiles)) {}
    uint64_t computeRequiredSpace() const override;

    OCI::Manifest manifest;
    std::filesystem::path baseURL;
    std::filesystem::path tempDir;
    std::vector<std::string> missingFiles;
    // When set, the names in the staging directory as read through its
    // descriptor; tempDir then only names it.
    std::optional<std::vector<std::string>> stagedNames;
};

// Chunked pull: disk usage from the manifest, less what the staging disk
// already holds, plus 5 GiB.
struct CompressionPullStrategy : EnsureSpaceStrategy {
    CompressionPullStrategy(OCI::Manifest manifest, std::filesystem::path tempDiskURL)
        : manifest(std::move(manifest)), tempDiskURL(std::move(tempDiskURL)) {}
    uint64_t computeRequiredSpace() const override;

    OCI::Manifest manifest;
    std::filesystem::path tempDiskURL;
    // When set, the staging disk as opened; tempDiskURL then only names it.
    int tempDiskFd = -1;
};

}  // namespace tesk
