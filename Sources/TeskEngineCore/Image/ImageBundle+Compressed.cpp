// The chunked layout: disk.img travels as LZ4-compressed chunks, each a
// layer with its offset in the disk; disk-aux.img, metadata.json and
// config.json travel whole.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <map>
#include <random>
#include <system_error>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/BoundedTaskGroup.hpp"
#include "TeskEngineCore/Image/DiskIterator.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageTransfer.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineCore/Image/PullSpaceStrategy.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> readWhole(const fs::path& path) {
    std::string bytes = readBundleFile(path);
    return {bytes.begin(), bytes.end()};
}

// Replaces the file through a temporary file and a rename.
void writeWhole(const fs::path& path, const std::vector<uint8_t>& bytes) {
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int64_t signedAnnotation(const OCI::Manifest& manifest, const char* key) {
    auto it = manifest.annotations.find(key);
    if (it == manifest.annotations.end()) throw OCIError::missingAnnotation(key);
    auto value = parseSignedAnnotation(it->second);
    if (!value) throw OCIError::missingAnnotation(key);
    return *value;
}

// Removes the push's own directory, and the cache directory once no other
// push uses it.
struct RemoveDirectoryOnExit {
    fs::path cacheDir, ownDir;
    ~RemoveDirectoryOnExit() {
        std::error_code ec;
        fs::remove_all(ownDir, ec);
        if (fs::is_empty(cacheDir, ec) && !ec) fs::remove(cacheDir, ec);
    }
};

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

int openDirectory(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Each push holds a lock on its chunk directory for as long as it runs, so
// a folder whose lock can be taken belongs to a push that is gone (killed):
// it is removed. The cache directory's own lock keeps a new folder from
// being taken for a dead one before its owner has locked it.
FileDescriptor makeLockedChunkDirectory(const fs::path& cacheDir, const fs::path& chunkDir) {
    FileDescriptor cache(openDirectory(cacheDir));
    if (!cache) throwErrno("cannot open cache directory", cacheDir);
    if (::flock(cache.get(), LOCK_EX) != 0) throwErrno("cannot lock cache directory", cacheDir);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cacheDir, ec)) {
        if (entry.path().filename().string().rfind("push-", 0) != 0) continue;
        FileDescriptor other(openDirectory(entry.path()));
        if (other && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0) {
            std::error_code removeError;
            fs::remove_all(entry.path(), removeError);
        }
    }
    fs::create_directory(chunkDir);
    FileDescriptor own(openDirectory(chunkDir));
    if (!own || ::flock(own.get(), LOCK_EX) != 0) throwErrno("cannot lock chunk directory", chunkDir);
    return own;  // the cache directory's lock ends with `cache`
}

}  // namespace

std::string ImageBundle::pushCompressedLayers(Registry& registry, const std::string& name,
                                              const std::string& reference, int concurrency,
                                              ProgressHandler progressHandler,
                                              std::shared_ptr<const CancellationToken> cancellation) {
    imageCacheManager().ensureAvailableSpaceFor(CompressionPushStrategy(concurrency), false);

    // Chunk files go to a directory of this push's own, so that two pushes
    // of one image never remove each other's chunks.
    fs::create_directories(cacheDirURL);
    const fs::path chunkDir = cacheDirURL / ("push-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    FileDescriptor chunkDirLock = makeLockedChunkDirectory(cacheDirURL, chunkDir);
    RemoveDirectoryOnExit cleanup{cacheDirURL, chunkDir};

    struct stat st {};
    if (::stat(diskURL().c_str(), &st) != 0) throwErrno("cannot read disk image size", diskURL());
    const int64_t fileSize = st.st_size;
    const int64_t allocatedSize = static_cast<int64_t>(st.st_blocks) * 512;

    auto progress = std::make_shared<ImageTransportProgress>(allocatedSize, std::move(progressHandler));

    // Disk chunks: cut one after the other here, uploaded by at most
    // `concurrency` tasks while the next chunk is cut. A chunk that finds
    // a free task as it starts is sent while it is cut. Not when the
    // reference exists already: then the chunks are most likely the
    // registry's already, which only their digests can tell, so each waits
    // for its digest and is skipped if the registry has it.
    std::atomic<bool> streamChunks = !referenceExists(registry, name, reference);
    std::vector<OCI::Descriptor> layers;
    OCI::Descriptor aux, metadata, config;
    {
        DiskIterator chunks(diskURL(), chunkDir);
        BoundedTaskGroup uploads(concurrency, cancellation ? cancellation : registry.cancellation);
        for (;;) {
            bool streamed = false;
            auto startStream = [&](const std::shared_ptr<GrowingBlob>& blob, int64_t) {
                if (!streamChunks || !registry.acceptsChunkedUploads()) return;
                auto token = uploads.token();
                streamed = uploads.tryStart([&registry, &name, &streamChunks, progress, token, blob] {
                    // A chunk the registry had: the next ones may well be
                    // there too, so they wait for their digests.
                    if (!registry.pushBlob(*blob, name, progress, token)) streamChunks = false;
                    std::error_code ec;
                    fs::remove(blob->url(), ec);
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
            OCI::Descriptor descriptor;
            descriptor.digest = chunk->digest;
            descriptor.mediaType = OCI::MediaType::diskLayer;
            descriptor.size = chunk->size;
            descriptor.annotations = std::map<std::string, std::string>{
                {ImageAnnotation::diskLayerOffset, std::to_string(chunk->offset)}};
            layers.push_back(descriptor);
            if (streamed) continue;
            auto token = uploads.token();
            uploads.start([&registry, &name, progress, token, chunk = *chunk] {
                registry.pushBlob(chunk.url, name, chunk.digest, progress, token);
                fs::remove(chunk.url);
            });
        }
        // The small files go up beside the last chunks' uploads.
        uploads.start([&] {
            aux = registry.pushBlob(readWhole(diskAuxURL()), name, OCI::MediaType::diskAux);
            metadata = registry.pushBlob(readWhole(metadataURL()), name, OCI::MediaType::metadataJSON);
            config = registry.pushBlob(readWhole(configURL()), name, OCI::MediaType::configJSON);
        });
        uploads.waitAll();
    }

    int64_t compressedSize = 0;
    for (const auto& layer : layers) compressedSize += layer.size;

    layers.push_back(aux);
    layers.push_back(metadata);

    OCI::Manifest manifest;
    manifest.schemaVersion = 2;
    manifest.mediaType = OCI::MediaType::manifest;
    manifest.config = config;
    manifest.layers = std::move(layers);
    manifest.annotations = {
        {ImageAnnotation::diskSizeFull, std::to_string(fileSize)},
        {ImageAnnotation::diskSizeUsage, std::to_string(allocatedSize)},
        {ImageAnnotation::diskSizeCompressed, std::to_string(compressedSize)},
    };
    return registry.pushManifest(manifest, name, reference);
}

void ImageBundle::pullCompressedLayers(Registry& registry, const std::string& name, const OCI::Manifest& manifest,
                                       int concurrency, ProgressHandler progressHandler,
                                       bool automaticallyCleanCache,
                                       std::shared_ptr<const CancellationToken> cancellation) {
    checkManifestDigests(manifest);
    const fs::path stagingDisk = cacheDirURL / diskFileName;
    Lock lock(stagingDisk, ImageLockOperation::imagePull);
    lock.lock();

    imageCacheManager().ensureAvailableSpaceFor(CompressionPullStrategy(manifest, stagingDisk), automaticallyCleanCache);

    const int64_t compressedSize = signedAnnotation(manifest, ImageAnnotation::diskSizeCompressed);
    const int64_t fullSize = signedAnnotation(manifest, ImageAnnotation::diskSizeFull);
    if (fullSize < 0) throw OCIError::missingAnnotation(ImageAnnotation::diskSizeFull);

    // The staging disk at its full length, sparse; an earlier attempt's
    // content stays when the length already fits.
    {
        FileDescriptor disk(::open(stagingDisk.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!disk) throwErrno("cannot open staging disk", stagingDisk);
        struct stat st {};
        if (::fstat(disk.get(), &st) != 0) throwErrno("cannot read staging disk size", stagingDisk);
        if (st.st_size != fullSize && ::ftruncate(disk.get(), fullSize) != 0) {
            throwErrno("cannot size staging disk", stagingDisk);
        }
    }

    // The disk layers tile the disk: offsets from 0, strictly increasing,
    // below the full size; each decodes to the bytes up to the next one.
    std::map<size_t, std::pair<uint64_t, uint64_t>> diskRanges;  // layer index -> offset, decoded length
    {
        std::vector<std::pair<size_t, uint64_t>> offsets;
        for (size_t i = 0; i < manifest.layers.size(); ++i) {
            const auto& layer = manifest.layers[i];
            if (layer.mediaType != OCI::MediaType::diskLayer) continue;
            std::optional<uint64_t> offset;
            if (layer.annotations) {
                auto it = layer.annotations->find(ImageAnnotation::diskLayerOffset);
                if (it != layer.annotations->end()) offset = parseUnsignedAnnotation(it->second);
            }
            if (!offset) throw OCIError::missingAnnotation(ImageAnnotation::diskLayerOffset);
            offsets.emplace_back(i, *offset);
        }
        for (size_t k = 0; k < offsets.size(); ++k) {
            const uint64_t offset = offsets[k].second;
            if (k == 0 && offset != 0) throw ImageTransferError::invalidDiskLayers("the first offset is not 0");
            if (k > 0 && offset <= offsets[k - 1].second) {
                throw ImageTransferError::invalidDiskLayers("offset " + std::to_string(offset) + " does not increase");
            }
            if (offset >= static_cast<uint64_t>(fullSize)) {
                throw ImageTransferError::invalidDiskLayers("offset " + std::to_string(offset) + " is past the disk size");
            }
            const uint64_t end = k + 1 < offsets.size() ? offsets[k + 1].second : static_cast<uint64_t>(fullSize);
            diskRanges[offsets[k].first] = {offset, end - offset};
        }
    }

    auto progress = std::make_shared<ImageTransportProgress>(compressedSize, std::move(progressHandler));
    auto logger = TeskEngineCoreLogger::shared().logger();

    auto config = registry.pullBlob(name, manifest.config.digest, OCI::MediaType::configJSON, manifest.config.size);
    writeWhole(cacheDirURL / configFileName, config);

    {
        BoundedTaskGroup transfers(concurrency, cancellation ? cancellation : registry.cancellation);
        for (size_t index = 0; index < manifest.layers.size(); ++index) {
            const auto& layer = manifest.layers[index];
            auto token = transfers.token();
            transfers.start([&, layer, index, token] {
                switch (layer.mediaType) {
                    case OCI::MediaType::diskLayer: {
                        const auto [offset, length] = diskRanges.at(index);
                        // By offset too: a digest repeated in the disk
                        // vouches for no copy but its own.
                        const fs::path marker = cacheDirURL / chunkMarkerName(layer.digest, offset);
                        std::error_code ec;
                        if (fs::exists(fs::symlink_status(marker, ec))) {
                            if (logger) logger->info("skipping blob " + layer.digest);
                            progress->update(layer.size);
                            return;
                        }
                        Registry::PullOptions options;
                        options.size = layer.size;
                        options.decodedSize = length;
                        options.cancellation = token;
                        registry.pullBlob(name, layer.digest, stagingDisk, offset, progress,
                                          OCI::DiskFormat::compressed, options);
                        if (token->isCancelled()) throw CancellationError();
                        // A marker only for a complete layer; a failure to
                        // write it only costs a download next time.
                        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
                        if (fd >= 0) ::close(fd);
                        return;
                    }
                    case OCI::MediaType::diskAux:
                        writeWhole(cacheDirURL / diskAuxFileName,
                                   registry.pullBlob(name, layer.digest, OCI::MediaType::diskAux, layer.size));
                        return;
                    case OCI::MediaType::metadataJSON:
                        writeWhole(cacheDirURL / metadataFileName,
                                   registry.pullBlob(name, layer.digest, OCI::MediaType::metadataJSON, layer.size));
                        return;
                    default:
                        throw OCIError::unknownMediaType();
                }
            });
        }
        transfers.waitAll();
    }

    if (std::error_code ec; fs::file_size(stagingDisk, ec) != static_cast<uintmax_t>(fullSize) || ec) {
        throw ImageTransferError::invalidDiskLayers("the disk is not " + std::to_string(fullSize) + " bytes long");
    }

    // Into the content directory: the small files copied, the disk moved
    // (the markers go first, so staging never claims chunks it lacks).
    // Again: the machine user may have planted a link while the layers came.
    ImageUtil::createStoreDirectories(baseURL, {imageCacheManager().imageDirURL()});
    for (const char* file : {configFileName, metadataFileName, diskAuxFileName}) {
        std::error_code ec;
        fs::remove(baseURL / file, ec);
        ImageUtil::copyFile(cacheDirURL / file, baseURL / file);
    }
    for (const auto& [index, range] : diskRanges) {
        std::error_code ec;
        fs::remove(cacheDirURL / chunkMarkerName(manifest.layers[index].digest, range.first), ec);
    }
    ImageUtil::moveFile(stagingDisk, diskURL());
}

}  // namespace tesk
