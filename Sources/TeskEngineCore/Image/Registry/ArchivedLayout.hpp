#pragma once

// The archived layout: the bundle packed into one image archive whose bytes
// are cut into consecutive layers of a fixed size, the configuration pushed
// as its own blob and the disk sizes in manifest annotations. Also the
// layout of the legacy config media type, whose configuration may be the
// older machine-properties form.
// Identity: stepping out; a pull's staging is a ProcessDirectory (the lock on
// the staged archive and its extraction run as the process), the content
// directory is the calling thread's, and what moves there goes to the
// transfer's receiver.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"
#include "TeskEngineCore/Image/Registry/LayoutTransfer.hpp"

namespace tesk {

class ArchivedLayout {
public:
    static constexpr uint64_t defaultLayerSize = 512ull << 20;
    static constexpr size_t readPieceSize = 64u << 20;

    static constexpr const char* diskSizeFullAnnotation = ImageAnnotation::legacyDiskSizeFull;
    static constexpr const char* diskSizeArchivedAnnotation = ImageAnnotation::legacyDiskSizeArchived;
    static constexpr const char* diskSizeUsageAnnotation = ImageAnnotation::legacyDiskSizeUsage;

    // Staging names of a pull.
    static constexpr const char* stagingArchiveName = "image.aar";
    static constexpr const char* stagingConfigName = "tmp-oci-image-configuration.json";
    static constexpr const char* stagingExtractName = "extract";

    // Packs and uploads the bundle (or an exported image directory as it
    // is), the packed archive below cacheDir, which is removed afterwards;
    // returns the manifest digest.
    static std::string push(const LayoutTransfer& transfer, const std::string& reference, const ImageBundle& bundle,
                            const std::filesystem::path& cacheDir);
    // Downloads the archive's layers into the pull's own staging
    // (PullStaging), resuming what an earlier attempt completed, and unpacks
    // it there as they arrive; once every layer is checked, moves what it
    // unpacked into the destination's content directory and puts the
    // configuration in place, split from the legacy form when it is one.
    static void pull(const LayoutTransfer& transfer, const OCI::Manifest& manifest, const ImageBundle& destination,
                     const CheckedDirectory& content, const ProcessDirectory& staging, bool automaticallyCleanCache);

    // Bytes per layer on push. A setting for tests (small layers from small
    // disks); 0 restores the default.
    static uint64_t layerSize();
    static void setLayerSize(uint64_t bytes);

    struct ArchiveLayer {
        uint64_t offset = 0;
        OCI::Descriptor descriptor;
    };

    // One pass over the archive from its start (positioned reads of the
    // descriptor; the path names it in messages): layers of layerSize() bytes each,
    // the last one whatever is left, even nothing (an archive of an exact
    // multiple of the layer size ends with an empty layer).
    static std::vector<ArchiveLayer> getLayerOffsets(int fd, const std::filesystem::path& archive);

    // Offset of each layer, by position: the sum of the archive layers before
    // it. Layers of other media types get the offset they would have.
    static std::vector<uint64_t> getWriteOffsets(const std::vector<OCI::Descriptor>& layers);

    // Marker file name of the layer at `index`: its digest, with the position
    // appended for a repeated digest so each copy vouches only for itself.
    static std::string markerName(const std::vector<OCI::Descriptor>& layers, size_t index);

    // Runs task(i) for i in [0, count), at most `concurrency` at once (below 1
    // counts as 1). The first failure cancels the token handed to the others,
    // waits for them and is thrown.
    static void runBounded(size_t count, int concurrency,
                           const std::function<void(size_t, const std::shared_ptr<const CancellationToken>&)>& task,
                           const std::shared_ptr<const CancellationToken>& parent);

    // Tests only: called with "extracted" when the extraction beside the
    // downloads ends (whether or not the layers are in) and with
    // "extracting again" when it must start over once they are. Empty (the
    // default) does nothing.
    static void setPullStepHookForTesting(std::function<void(const std::string& step)> hook);
};

}  // namespace tesk
