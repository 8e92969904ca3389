/*
 * Works out how many bytes a pull still needs, from the manifest and from what an earlier attempt
 * left in staging. The archived layout adds up the layers that have no marker file and then adds
 * the disk usage annotation. The chunked layout takes its usage annotation plus a margin and
 * subtracts the blocks already allocated to the staging disk. Both read annotations through the
 * strict parsers here and throw rather than let a sum wrap.
 */
#include "TeskEngineCore/Image/PullSpaceStrategy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace fs = std::filesystem;

std::optional<int64_t> parseSignedAnnotation(const std::string& text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "10x". A number out of range is reported through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<uint64_t> parseUnsignedAnnotation(const std::string& text) {
    // The empty test comes first because front() on an empty string is undefined.
    if (text.empty() || text.front() == '-') return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string chunkMarkerName(const std::string& digest, uint64_t offset) {
    return digest + "@" + std::to_string(offset);
}

// For the digests A, B, A the names are "A", "B" and "A.2": the first copy keeps the plain digest.
// The index must lie within layers.
std::string archiveMarkerName(const std::vector<OCI::Descriptor>& layers, size_t index) {
    for (size_t i = 0; i < index; ++i) {
        if (layers[i].digest == layers[index].digest) return layers[index].digest + "." + std::to_string(index);
    }
    return layers[index].digest;
}

uint64_t ArchivePullStrategy::computeRequiredSpace() const {
    uint64_t missingLayers = 0;
    for (size_t i = 0; i < manifest.layers.size(); ++i) {
        const auto& layer = manifest.layers[i];
        std::error_code ec;
        // The pull's own marker names: a repeated digest is marked per copy.
        const std::string marker = archiveMarkerName(manifest.layers, i);
        // With stagedNames set, the directory is not looked up by path. Otherwise a lookup error
        // makes exists() return false, and the layer counts as missing.
        if (stagedNames ? std::find(stagedNames->begin(), stagedNames->end(), marker) != stagedNames->end()
                        : fs::exists(tempDir / marker, ec)) {
            continue;
        }
        // The sign is tested before the cast, which would turn -1 into a huge number. Comparing
        // against the maximum less the size avoids the wrap that adding first could cause.
        if (layer.size < 0 ||
            missingLayers > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(layer.size)) {
            throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, "layer size");
        }
        missingLayers += static_cast<uint64_t>(layer.size);
    }
    // Leaves before the annotation is looked up, so a finished pull does not need one.
    if (missingLayers == 0 && missingFiles.empty()) return 0;

    // The choice depends on presence alone: a usage annotation that is present but unreadable
    // raises the error below, with no fallback to the archived size.
    const char* key = manifest.annotations.count(ImageAnnotation::legacyDiskSizeUsage)
                          ? ImageAnnotation::legacyDiskSizeUsage
                          : ImageAnnotation::legacyDiskSizeArchived;
    auto it = manifest.annotations.find(key);
    std::optional<uint64_t> usage;
    if (it != manifest.annotations.end()) usage = parseUnsignedAnnotation(it->second);
    if (!usage) throw OCIError::missingAnnotation(key);
    if (missingLayers > std::numeric_limits<uint64_t>::max() - *usage) {
        throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, "disk usage");
    }
    return missingLayers + *usage;
}

// With a usage of 20 GiB, a margin of 5 GiB and 8 GiB already staged, the result is 17 GiB.
uint64_t CompressionPullStrategy::computeRequiredSpace() const {
    auto it = manifest.annotations.find(ImageAnnotation::diskSizeUsage);
    std::optional<int64_t> usage;
    if (it != manifest.annotations.end()) usage = parseSignedAnnotation(it->second);
    if (!usage) throw OCIError::missingAnnotation(ImageAnnotation::diskSizeUsage);

    // The staging disk's own allocated blocks: what an interrupted pull wrote.
    int64_t staged = 0;
    struct stat st {};
    // The staging disk must already exist, since a failed stat throws instead of counting as
    // nothing staged.
    if ((tempDiskFd >= 0 ? ::fstat(tempDiskFd, &st) : ::stat(tempDiskURL.c_str(), &st)) != 0) {
        throwErrno("cannot read allocated size", tempDiskURL);
    }
    // st_blocks counts units of 512 bytes whatever the file system's block size. Holes in a sparse
    // disk are not counted, unlike in st_size.
    staged = static_cast<int64_t>(st.st_blocks) * 512;

    // Signed arithmetic without wrapping; a staging disk larger than the
    // need leaves nothing to ask for.
    constexpr int64_t margin = static_cast<int64_t>(kSpaceSafetyMargin);
    if (*usage > std::numeric_limits<int64_t>::max() - margin) {
        throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, "disk usage");
    }
    int64_t required = *usage + margin - staged;
    return required > 0 ? static_cast<uint64_t>(required) : 0;
}

}  // namespace tesk
