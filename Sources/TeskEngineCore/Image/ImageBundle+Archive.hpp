#pragma once

// The archived OCI layout: the bundle packed into one image archive whose
// bytes are cut into consecutive layers of a fixed size, the configuration
// pushed as its own blob and the disk sizes in manifest annotations. The
// operations themselves are ImageBundle::pushArchivedLayers and
// ImageBundle::pullArchivedLayers; these are their parts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TeskEngineCore/Image/OCI/CancellationToken.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"

namespace tesk::ArchivedLayout {

inline constexpr uint64_t defaultLayerSize = 512ull << 20;
inline constexpr size_t readPieceSize = 64u << 20;

inline constexpr const char* diskSizeFullAnnotation = "com.brenlow.tesk-si.disk-size.full";
inline constexpr const char* diskSizeArchivedAnnotation = "com.brenlow.tesk-si.disk-size.archived";
inline constexpr const char* diskSizeUsageAnnotation = "com.brenlow.tesk-si.disk-size.usage";

// Staging names of a pull.
inline constexpr const char* stagingArchiveName = "image.aar";
inline constexpr const char* stagingConfigName = "tmp-oci-image-configuration.json";
inline constexpr const char* stagingExtractName = "extract";

// Bytes per layer on push. A setting for tests (small layers from small
// disks); 0 restores the default.
uint64_t layerSize();
void setLayerSize(uint64_t bytes);

struct ArchiveLayer {
    uint64_t offset = 0;
    OCI::Descriptor descriptor;
};

// One sequential pass over the archive: layers of layerSize() bytes each,
// the last one whatever is left, even nothing (an archive of an exact
// multiple of the layer size ends with an empty layer).
std::vector<ArchiveLayer> getLayerOffsets(const std::filesystem::path& archive);

// Offset of each layer, by position: the sum of the archive layers before
// it. Layers of other media types get the offset they would have.
std::vector<uint64_t> getWriteOffsets(const std::vector<OCI::Descriptor>& layers);

// Marker file name of the layer at `index`: its digest, with the position
// appended for a repeated digest so each copy vouches only for itself.
std::string markerName(const std::vector<OCI::Descriptor>& layers, size_t index);

// Runs task(i) for i in [0, count), at most `concurrency` at once (below 1
// counts as 1). The first failure cancels the token handed to the others,
// waits for them and is thrown.
void runBounded(size_t count, int concurrency,
                const std::function<void(size_t, const std::shared_ptr<const CancellationToken>&)>& task,
                const std::shared_ptr<const CancellationToken>& parent);

}  // namespace tesk::ArchivedLayout
