#include "TeskEngineCore/Image/Registry/ChunkedLayout.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <random>
#include <system_error>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Image/BoundedTaskGroup.hpp"
#include "TeskEngineCore/Image/DiskIterator.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageTransfer.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineCore/Image/OCI/RegistryError.hpp"
#include "TeskEngineCore/Image/PullSpaceStrategy.hpp"
#include "TeskEngineCore/Image/Registry/PullStaging.hpp"
#include "TeskEngineCore/Image/Registry/PushCache.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// A bundle record, bounded: the machine user writes these files.
std::vector<uint8_t> readRecord(const fs::path& path, size_t limit) {
    std::string bytes = readBundleFile(path, limit);
    return {bytes.begin(), bytes.end()};
}

// The auxiliary disk streamed, never held whole: its digest in one pass over
// one descriptor (the call's cancellation checked at every piece), then the
// upload from the same open file.
OCI::Descriptor pushAuxDisk(Registry& registry, const std::string& name, const fs::path& aux,
                            const std::shared_ptr<const CancellationToken>& token) {
    FileDescriptor fd = openBundleFile(aux, O_RDONLY);
    if (!fd) throwErrno("cannot open", aux);
    OCI::DigestBuilder digest;
    std::vector<uint8_t> buffer(1 << 20);
    int64_t size = 0;
    for (;;) {
        if (isCancelled(token)) throw CancellationError();
        ssize_t n = retryOnInterrupt([&] { return ::pread(fd.get(), buffer.data(), buffer.size(), size); });
        if (n < 0) throwErrno("cannot read", aux);
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<size_t>(n));
        size += n;
    }
    OCI::Descriptor descriptor{digest.finish().value, OCI::MediaType::diskAux, size, std::nullopt};
    // The open file itself, so that nothing put in its place since is sent.
    registry.pushBlob(BlobUploadSource{fd.get(), aux}, 0, size, name, descriptor.digest,
                      std::make_shared<ImageTransportProgress>(size, nullptr), token);
    return descriptor;
}

int64_t signedAnnotation(const OCI::Manifest& manifest, const char* key) {
    auto it = manifest.annotations.find(key);
    if (it == manifest.annotations.end()) throw OCIError::missingAnnotation(key);
    auto value = parseSignedAnnotation(it->second);
    if (!value) throw OCIError::missingAnnotation(key);
    return *value;
}

// MARK: Push

// Whether the registry holds a manifest under the reference; anything but
// a clear no counts as yes.
bool referenceExists(Registry& registry, const std::string& name, const std::string& reference) {
    try {
        registry.headManifest(name, reference);
        return true;
    } catch (const RegistryError& error) {
        return error.kind() != RegistryError::Kind::notFound;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return true;
    }
}

struct DiskSizes {
    int64_t full = 0;
    int64_t allocated = 0;
};

DiskSizes readDiskSizes(const fs::path& disk) {
    struct stat st {};
    if (::stat(disk.c_str(), &st) != 0) throwErrno("cannot read disk image size", disk);
    return {st.st_size, static_cast<int64_t>(st.st_blocks) * 512};
}

struct PushedLayers {
    std::vector<OCI::Descriptor> disk;
    OCI::Descriptor aux, metadata, config;
};

OCI::Descriptor diskLayerDescriptor(const DiskChunk& chunk) {
    OCI::Descriptor descriptor;
    descriptor.digest = chunk.digest;
    descriptor.mediaType = OCI::MediaType::diskLayer;
    descriptor.size = chunk.size;
    descriptor.annotations =
        std::map<std::string, std::string>{{ImageAnnotation::diskLayerOffset, std::to_string(chunk.offset)}};
    return descriptor;
}

// Disk chunks: cut one after the other here, uploaded by at most
// `concurrency` tasks while the next chunk is cut. A chunk that finds a free
// task as it starts is sent while it is cut. Not when the reference exists
// already: then the chunks are most likely the registry's already, which
// only their digests can tell, so each waits for its digest and is skipped
// if the registry has it. The small files go up beside the last chunks'
// uploads.
PushedLayers uploadLayers(const LayoutTransfer& transfer, const std::string& reference, const ImageBundle& bundle,
                          const CheckedDirectory& chunkDir, const std::shared_ptr<ImageTransportProgress>& progress) {
    Registry& registry = transfer.registry;
    const std::string& name = transfer.name;
    std::atomic<bool> streamChunks = !referenceExists(registry, name, reference);
    PushedLayers pushed;
    DiskIterator chunks(bundle.diskURL(), chunkDir);
    BoundedTaskGroup uploads(transfer.concurrency, registry.cancellation);
    for (;;) {
        bool streamed = false;
        auto startStream = [&](const std::shared_ptr<GrowingBlob>& blob, int64_t) {
            if (!streamChunks || !registry.acceptsChunkedUploads()) return;
            auto token = uploads.token();
            const std::string file = blob->url().filename().string();
            streamed = uploads.tryStart([&registry, &name, &streamChunks, &chunkDir, progress, token, blob, file] {
                // A chunk the registry had: the next ones may well be
                // there too, so they wait for their digests.
                if (!registry.pushBlob(*blob, name, progress, token)) streamChunks = false;
                (void)::unlinkat(chunkDir.fd(), file.c_str(), 0);
            });
        };
        auto chunk = chunks.next(startStream);
        if (!chunk) break;
        if (isCancelled(uploads.token())) {
            // A failed upload cancels the group too: report its error,
            // not a cancellation.
            uploads.waitAll();
            throw CancellationError();
        }
        pushed.disk.push_back(diskLayerDescriptor(*chunk));
        if (streamed) continue;
        auto token = uploads.token();
        uploads.start([&registry, &name, &chunkDir, progress, token, chunk = *chunk] {
            registry.pushBlob(chunk.blob->source(), name, chunk.digest, progress, token);
            chunkDir.unlink(chunk.name);
        });
    }
    auto token = uploads.token();
    uploads.start([&, token] {
        pushed.aux = pushAuxDisk(registry, name, bundle.diskAuxURL(), token);
        pushed.metadata = registry.pushBlob(readRecord(bundle.metadataURL(), ImageBundleFiles::metadataLimit), name,
                                            OCI::MediaType::metadataJSON);
        pushed.config = registry.pushBlob(readRecord(bundle.configURL(), ImageBundleFiles::configLimit), name,
                                          OCI::MediaType::configJSON);
    });
    uploads.waitAll();
    return pushed;
}

OCI::Manifest chunkedManifest(PushedLayers pushed, const DiskSizes& sizes) {
    int64_t compressedSize = 0;
    for (const auto& layer : pushed.disk) compressedSize += layer.size;

    OCI::Manifest manifest;
    manifest.schemaVersion = 2;
    manifest.mediaType = OCI::MediaType::manifest;
    manifest.config = pushed.config;
    manifest.layers = std::move(pushed.disk);
    manifest.layers.push_back(pushed.aux);
    manifest.layers.push_back(pushed.metadata);
    manifest.annotations = {
        {ImageAnnotation::diskSizeFull, std::to_string(sizes.full)},
        {ImageAnnotation::diskSizeUsage, std::to_string(sizes.allocated)},
        {ImageAnnotation::diskSizeCompressed, std::to_string(compressedSize)},
    };
    return manifest;
}

// MARK: Pull

// The staging disk at its full length, sparse; an earlier attempt's content
// stays when the length already fits. Returns the length it had: what lies
// at or past it reads as zeros.
uint64_t sizeStagingDisk(int disk, const fs::path& stagingDisk, int64_t fullSize) {
    struct stat st {};
    if (::fstat(disk, &st) != 0) throwErrno("cannot read staging disk size", stagingDisk);
    if (st.st_size != fullSize && ::ftruncate(disk, fullSize) != 0) {
        throwErrno("cannot size staging disk", stagingDisk);
    }
    return static_cast<uint64_t>(st.st_size);
}

// One pull's layer downloads into its staging directory.
struct LayerPull {
    const LayoutTransfer& transfer;
    const ProcessDirectory& staging;
    const fs::path& stagingDisk;
    // The staging disk, opened once: every chunk is written through it.
    int disk;
    // The disk's length before this pull sized it: a range at or past it
    // was never written.
    uint64_t freshFrom;
    const ChunkedLayout::DiskRanges& ranges;
    std::shared_ptr<ImageTransportProgress> progress;
    std::shared_ptr<Logger> logger;
    // Set by a chunk whose sync failed.
    std::atomic<bool>& syncFailed;
    const PullStaging::DirectWrites& direct;
    // Receive blocks the chunks in flight lend one another.
    std::shared_ptr<BlockReserve> receiveReserve = pullReceiveReserve();

    void diskLayer(const OCI::Descriptor& layer, size_t index, const std::shared_ptr<CancellationToken>& token) const {
        const auto [offset, length] = ranges.at(index);
        // By offset too: a digest repeated in the disk vouches for no copy
        // but its own.
        const std::string marker = chunkMarkerName(layer.digest, offset);
        if (PullStaging::hasMarker(staging, marker)) {
            if (logger) logger->info("skipping blob " + layer.digest);
            progress->update(layer.size);
            return;
        }
        Registry::PullOptions options;
        options.size = layer.size;
        options.decodedSize = length;
        options.cancellation = token;
        options.destinationFd = disk;
        options.rangeReadsAsZeros = offset >= freshFrom;
        options.directFd = direct.fd();
        options.directRefused = direct.refusalHandler();
        options.receiveReserve = receiveReserve;
        try {
            transfer.registry.pullBlob(transfer.name, layer.digest, stagingDisk, offset, progress,
                                       OCI::DiskFormat::compressed, options);
        } catch (const RegistryError& error) {
            if (error.kind() != RegistryError::Kind::rangeMismatch) throw;
            throw ImageTransferError::invalidDiskLayers("the layer " + layer.digest + " at offset " +
                                                        std::to_string(offset) + " " + error.text());
        }
        if (token->isCancelled()) throw CancellationError();
        // The marker vouches for bytes on the device, not in the cache: the
        // direct writes are on it once made, the chunk's edge blocks and its
        // new extents once synced. One sync a chunk and no flush behind the
        // writes: the device takes flushes and writes one after the other,
        // so each flush would hold up the writes made meanwhile.
        try {
            DurableFiles::syncData(disk, stagingDisk);
        } catch (const ImageDurabilityError&) {
            syncFailed = true;
            throw;
        }
        // The kernel tells a failed write-back to one sync only, whichever
        // chunk's it was: after another chunk's failed, this one's passing
        // vouches for nothing.
        if (syncFailed) return;
        // A marker only for a complete layer; a failure to write it only
        // costs a download next time.
        PullStaging::writeMarker(staging, marker);
    }

    // The auxiliary disk streamed into its staged file, checked as it comes
    // and never held in memory, so that it is moved out whole as the disk
    // is. Bounded as a blob held in memory would be: the size is the
    // registry's word.
    void auxDisk(const OCI::Descriptor& layer, const std::shared_ptr<CancellationToken>& token) const {
        const size_t limit = Registry::memoryBlobLimit(layer.mediaType);
        if (layer.size < 0 || uint64_t(layer.size) > limit) {
            throw RegistryError::blobTooLarge(layer.digest + " is stated to be " + std::to_string(layer.size) +
                                              " bytes, more than the limit of " + std::to_string(limit) + " bytes");
        }
        const std::string name = ImageBundle::diskAuxFileName;
        FileDescriptor file = PullStaging::createFile(staging, name);
        const PullStaging::DirectWrites auxDirect(staging, file.get(), name);
        Registry::PullOptions options;
        options.size = layer.size;
        options.cancellation = token;
        options.destinationFd = file.get();
        options.directFd = auxDirect.fd();
        options.directRefused = auxDirect.refusalHandler();
        options.receiveReserve = receiveReserve;
        transfer.registry.pullBlob(transfer.name, layer.digest, staging / name, 0, nullptr, OCI::DiskFormat::archived,
                                   options);
        if (token->isCancelled()) throw CancellationError();
        staging.asProcess([&](const CheckedDirectory&) {
            if (::fchmod(file.get(), 0644) != 0) throwErrno("cannot set the mode of", staging / name);
        });
    }

    void wholeFile(const OCI::Descriptor& layer, const char* fileName) const {
        auto bytes = transfer.registry.pullBlob(transfer.name, layer.digest, layer.mediaType, layer.size);
        PullStaging::writeFile(staging, fileName,
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    // Asked for as the configuration, whatever type the manifest gives it.
    void config(OCI::Descriptor config) const {
        config.mediaType = OCI::MediaType::configJSON;
        wholeFile(config, ImageBundle::configFileName);
    }

    void run(const OCI::Descriptor& layer, size_t index, const std::shared_ptr<CancellationToken>& token) const {
        switch (layer.mediaType) {
            case OCI::MediaType::diskLayer: return diskLayer(layer, index, token);
            case OCI::MediaType::diskAux: return auxDisk(layer, token);
            case OCI::MediaType::metadataJSON: return wholeFile(layer, ImageBundle::metadataFileName);
            default: throw OCIError::unknownMediaType();
        }
    }
};

// The config beside the layers: nothing waits for it before the end.
void pullLayers(const LayerPull& pull, const OCI::Manifest& manifest) {
    BoundedTaskGroup transfers(pull.transfer.concurrency, pull.transfer.registry.cancellation);
    transfers.start([&pull, &manifest] { pull.config(manifest.config); });
    for (size_t index = 0; index < manifest.layers.size(); ++index) {
        const auto& layer = manifest.layers[index];
        auto token = transfers.token();
        transfers.start([&pull, layer, index, token] { pull.run(layer, index, token); });
    }
    transfers.waitAll();
}

// Into the content directory: the small files copied, the disks moved (the
// markers go first, so staging never claims chunks it lacks). The content
// directory is reached from the caller's checked descriptor.
void placeInContent(const OCI::Manifest& manifest, const ChunkedLayout::DiskRanges& ranges,
                    const ProcessDirectory& staged, const CheckedDirectory& content,
                    const std::optional<Owner>& receiver) {
    for (const char* file : {ImageBundle::configFileName, ImageBundle::metadataFileName}) {
        PullStaging::copyOut(staged, file, content, file);
    }
    PullStaging::moveOut(staged, ImageBundle::diskAuxFileName, content, ImageBundle::diskAuxFileName, receiver);
    for (const auto& [index, range] : ranges) {
        PullStaging::removeMarker(staged, chunkMarkerName(manifest.layers[index].digest, range.offset));
    }
    PullStaging::moveOut(staged, ImageBundle::diskFileName, content, ImageBundle::diskFileName, receiver);
}

}  // namespace

ChunkedLayout::DiskRanges ChunkedLayout::diskRanges(const std::vector<OCI::Descriptor>& layers, uint64_t fullSize) {
    std::vector<std::pair<size_t, uint64_t>> offsets;
    for (size_t i = 0; i < layers.size(); ++i) {
        const auto& layer = layers[i];
        if (layer.mediaType != OCI::MediaType::diskLayer) continue;
        std::optional<uint64_t> offset;
        if (layer.annotations) {
            auto it = layer.annotations->find(ImageAnnotation::diskLayerOffset);
            if (it != layer.annotations->end()) offset = parseUnsignedAnnotation(it->second);
        }
        if (!offset) throw OCIError::missingAnnotation(ImageAnnotation::diskLayerOffset);
        offsets.emplace_back(i, *offset);
    }
    DiskRanges ranges;
    for (size_t k = 0; k < offsets.size(); ++k) {
        const uint64_t offset = offsets[k].second;
        if (k == 0 && offset != 0) throw ImageTransferError::invalidDiskLayers("the first offset is not 0");
        if (k > 0 && offset <= offsets[k - 1].second) {
            throw ImageTransferError::invalidDiskLayers("offset " + std::to_string(offset) + " does not increase");
        }
        if (offset >= fullSize) {
            throw ImageTransferError::invalidDiskLayers("offset " + std::to_string(offset) + " is past the disk size");
        }
        const uint64_t end = k + 1 < offsets.size() ? offsets[k + 1].second : fullSize;
        ranges[offsets[k].first] = {offset, end - offset};
    }
    return ranges;
}

std::string ChunkedLayout::push(const LayoutTransfer& transfer, const std::string& reference, const ImageBundle& bundle,
                                const fs::path& cacheDir) {
    transfer.cacheManager.ensureAvailableSpaceFor(CompressionPushStrategy(transfer.concurrency), false);

    // Chunk files go to a directory of this push's own.
    const PushCache cache(cacheDir, transfer.cacheManager.imageDirURL());
    const CheckedDirectory& chunkDir = cache.opened();

    const DiskSizes sizes = readDiskSizes(bundle.diskURL());
    auto progress = std::make_shared<ImageTransportProgress>(sizes.allocated, transfer.progress);
    PushedLayers pushed = uploadLayers(transfer, reference, bundle, chunkDir, progress);
    return transfer.registry.pushManifest(chunkedManifest(std::move(pushed), sizes), transfer.name, reference);
}

void ChunkedLayout::pull(const LayoutTransfer& transfer, const OCI::Manifest& manifest, const CheckedDirectory& content,
                         const ProcessDirectory& staged, bool automaticallyCleanCache) {
    checkManifestDigests(manifest);
    const fs::path stagingDisk = staged / ImageBundle::diskFileName;
    std::optional<ImageBundle::Lock> lock;
    staged.asProcess([&](const CheckedDirectory& dir) {
        lock.emplace(dir.fd(), ImageBundle::diskFileName, ImageLockOperation::imagePull);
    });
    lock->lock();
    const int disk = lock->fileDescriptor();

    CompressionPullStrategy space(manifest, stagingDisk);
    space.tempDiskFd = disk;
    transfer.cacheManager.ensureAvailableSpaceFor(space, automaticallyCleanCache);

    const int64_t compressedSize = signedAnnotation(manifest, ImageAnnotation::diskSizeCompressed);
    const int64_t fullSize = signedAnnotation(manifest, ImageAnnotation::diskSizeFull);
    if (fullSize < 0) throw OCIError::missingAnnotation(ImageAnnotation::diskSizeFull);
    const uint64_t freshFrom = sizeStagingDisk(disk, stagingDisk, fullSize);
    const DiskRanges ranges = diskRanges(manifest.layers, static_cast<uint64_t>(fullSize));

    std::atomic<bool> syncFailed = false;
    const PullStaging::DirectWrites direct(staged, disk, ImageBundle::diskFileName);
    LayerPull pull{transfer, staged, stagingDisk, disk, freshFrom, ranges,
                   std::make_shared<ImageTransportProgress>(compressedSize, transfer.progress),
                   TeskEngineCoreLogger::shared().logger(), syncFailed, direct};
    try {
        pullLayers(pull, manifest);
    } catch (...) {
        // Chunks synced after a failed sync may never have reached the
        // device: none vouches for itself to the next pull.
        if (syncFailed) {
            for (const auto& [index, range] : ranges) {
                PullStaging::removeMarker(staged, chunkMarkerName(manifest.layers[index].digest, range.offset));
            }
        }
        throw;
    }
    struct stat st {};
    if (::fstat(disk, &st) != 0 || st.st_size != fullSize) {
        throw ImageTransferError::invalidDiskLayers("the disk is not " + std::to_string(fullSize) + " bytes long");
    }
    // A stored disk is readable by all, as the other bundle files are; the
    // lock made it the process's alone, and a mode given at the creation
    // would be narrowed by the umask.
    staged.forOpenedFiles([&] {
        if (::fchmod(disk, 0644) != 0) throwErrno("cannot set the mode of", stagingDisk);
    });
    placeInContent(manifest, ranges, staged, content, transfer.receiver);
}

}  // namespace tesk
