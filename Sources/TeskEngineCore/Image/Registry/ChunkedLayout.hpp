#pragma once

// The chunked layout: disk.img travels as LZ4-compressed chunks, each a
// layer with its offset in the disk; disk-aux.img, metadata.json and
// config.json travel whole. The disk size, its allocated bytes and the
// chunks' total go into manifest annotations.
// Identity: stepping out; a pull's staging is a ProcessDirectory (the lock on
// the staged disk and its mode set as the process), the content directory is
// the calling thread's, and the disk moved there goes to the transfer's
// receiver.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"
#include "TeskEngineCore/Image/Registry/LayoutTransfer.hpp"

namespace tesk {

class ChunkedLayout {
public:
    // Where one disk layer decodes to.
    struct DiskRange {
        uint64_t offset = 0;
        uint64_t length = 0;
        bool operator==(const DiskRange&) const = default;
    };
    // By layer index in the manifest.
    using DiskRanges = std::map<size_t, DiskRange>;

    // The disk layers tile the disk: their offsets start at 0, increase
    // strictly and stay below the full size; each decodes to the bytes up
    // to the next one (the last up to the full size). Layers of other
    // media types are not disk. Throws OCIError::missingAnnotation for a
    // disk layer without a valid offset, ImageTransferError::
    // invalidDiskLayers for offsets that do not tile. Pure.
    static DiskRanges diskRanges(const std::vector<OCI::Descriptor>& layers, uint64_t fullSize);

    // Cuts and uploads the bundle, the chunk files in a directory of the
    // push's own below cacheDir; returns the manifest digest.
    static std::string push(const LayoutTransfer& transfer, const std::string& reference, const ImageBundle& bundle,
                            const std::filesystem::path& cacheDir);
    // Downloads the manifest's layers into the pull's own staging
    // (PullStaging), resuming what an earlier attempt completed, then moves
    // them into the content directory; every file is reached from these two.
    // A manifest whose digests could name other paths is refused before
    // anything is written.
    static void pull(const LayoutTransfer& transfer, const OCI::Manifest& manifest, const CheckedDirectory& content,
                     const ProcessDirectory& staging, bool automaticallyCleanCache);
};

}  // namespace tesk
