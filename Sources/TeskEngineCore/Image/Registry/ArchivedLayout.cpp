#include "TeskEngineCore/Image/Registry/ArchivedLayout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "Platform/DirectIO/ReadAhead.hpp"
#include "TeskEngineCore/Image/BoundedTaskGroup.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/Image/ImageConfigurationSupport.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineCore/Image/PullSpaceStrategy.hpp"
#include "TeskEngineCore/Image/Registry/ArrivingArchive.hpp"
#include "TeskEngineCore/Image/Registry/PullStaging.hpp"
#include "TeskEngineCore/Image/Registry/PushCache.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {
std::atomic<uint64_t> gLayerSize{ArchivedLayout::defaultLayerSize};

std::mutex gStepHookMutex;
std::function<void(const std::string&)> gStepHook;

void stepHook(const std::string& step) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(gStepHookMutex);
        hook = gStepHook;
    }
    if (hook) hook(step);
}
}  // namespace

uint64_t ArchivedLayout::layerSize() { return gLayerSize.load(); }
void ArchivedLayout::setLayerSize(uint64_t bytes) { gLayerSize = bytes == 0 ? defaultLayerSize : bytes; }

std::vector<ArchivedLayout::ArchiveLayer> ArchivedLayout::getLayerOffsets(int fd, const fs::path& archive) {
    uint64_t at = 0;

    const uint64_t size = layerSize();
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(readPieceSize, size)));
    std::vector<ArchiveLayer> layers;
    OCI::DigestBuilder digest;
    uint64_t start = 0, filled = 0;
    auto append = [&](uint64_t bytes) {
        ArchiveLayer layer;
        layer.offset = start;
        layer.descriptor.digest = digest.finish().value;
        layer.descriptor.mediaType = OCI::MediaType::imageArchiveLayer;
        layer.descriptor.size = static_cast<int64_t>(bytes);
        layers.push_back(std::move(layer));
    };
    for (;;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - filled));
        ssize_t n = retryOnInterrupt([&] { return ::pread(fd, buffer.data(), want, static_cast<off_t>(at)); });
        if (n < 0) throwErrno("cannot read archive", archive);
        if (n == 0) break;
        at += static_cast<uint64_t>(n);
        digest.update(buffer.data(), static_cast<size_t>(n));
        filled += static_cast<uint64_t>(n);
        if (filled == size) {
            append(filled);
            start += filled;
            filled = 0;
        }
    }
    append(filled);
    return layers;
}

std::vector<uint64_t> ArchivedLayout::getWriteOffsets(const std::vector<OCI::Descriptor>& layers) {
    std::vector<uint64_t> offsets;
    uint64_t running = 0;
    for (const auto& layer : layers) {
        offsets.push_back(running);
        if (layer.mediaType == OCI::MediaType::imageArchiveLayer && layer.size > 0) {
            running += static_cast<uint64_t>(layer.size);
        }
    }
    return offsets;
}

std::string ArchivedLayout::markerName(const std::vector<OCI::Descriptor>& layers, size_t index) {
    return archiveMarkerName(layers, index);
}

void ArchivedLayout::runBounded(size_t count, int concurrency,
                                const std::function<void(size_t, const std::shared_ptr<const CancellationToken>&)>& task,
                                const std::shared_ptr<const CancellationToken>& parent) {
    BoundedTaskGroup group(concurrency, parent);
    std::shared_ptr<const CancellationToken> token = group.token();
    for (size_t i = 0; i < count && !token->isCancelled(); ++i) group.start([&task, i, token] { task(i, token); });
    group.waitAll();
    if (isCancelled(parent)) throw CancellationError();
}

namespace {

void logInfo(const std::string& message) {
    if (auto logger = TeskEngineCoreLogger::shared().logger()) logger->info(message);
}

struct PreparedArchive {
    uint64_t diskUsage = 0;
    uint64_t diskSize = 0;
    fs::path archive;
};

// The legacy machine-properties form of the bundle's configuration, which
// older readers of pushed archives understand, written to `at`.
void writeBackwardsCompatibleConfig(const ImageBundle& bundle, const fs::path& at) {
    // Both records bounded: the machine user writes them.
    ImageConfiguration config = ImageConfiguration::fromJSON(
        coding::parseObject(readBundleFile(bundle.configURL(), ImageBundleFiles::configLimit)));
    ImageMetadata metadata = ImageMetadata::fromJSON(
        coding::parseObject(readBundleFile(bundle.metadataURL(), ImageBundleFiles::metadataLimit)));
    VMProperties legacy;
    legacy.settings() = config.settings();
    legacy.hardwareModel = metadata.hardwareModel;
    legacy.machineIdentifier = metadata.machineIdentifier;
    legacy.vmPropertiesFileURL = at;
    VMProperties::writeVMProperties(legacy);
}

// The bundle's four files as an image archive, with the configuration taken
// from `configFile`: the stored config.json is never rewritten for a push.
void packForPush(const ImageBundle& bundle, const fs::path& configFile, const fs::path& at) {
    ImageArchive::write(at, [&](platform::ArchiveEncodeStream& encoder, const platform::ArchiveFieldKeySet& keys) {
        // Name order, as a directory's contents are written.
        encoder.writeFileEntry(configFile, ImageBundle::configFileName, keys);
        encoder.writeFileEntry(bundle.diskAuxURL(), ImageBundle::diskAuxFileName, keys);
        encoder.writeFileEntry(bundle.diskURL(), ImageBundle::diskFileName, keys);
        encoder.writeFileEntry(bundle.metadataURL(), ImageBundle::metadataFileName, keys);
    });
}

PreparedArchive prepareArchive(const ImageBundle& bundle, const fs::path& cacheDir) {
    PreparedArchive prepared;
    if (bundle.isValidBundle()) {
        prepared.diskUsage = getAllocatedSize(bundle.diskURL());
        prepared.diskSize = fs::file_size(bundle.diskURL());
        std::string id = coding::newUUIDString();
        fs::path legacyConfig = cacheDir / (id + "-config.json");
        writeBackwardsCompatibleConfig(bundle, legacyConfig);
        prepared.archive = cacheDir / id;
        packForPush(bundle, legacyConfig, prepared.archive);
        return prepared;
    }
    // An exported image directory goes up as it is.
    fs::path archive = bundle.baseURL / ImageArchive::archiveFileName;
    fs::path manifestURL = bundle.baseURL / ImageArchiveManifest::fileName;
    std::error_code ec;
    if (!fs::exists(archive, ec) || !fs::exists(manifestURL, ec)) bundle.validateBundle();
    ImageArchiveManifest manifest = ImageArchiveManifest::read(manifestURL);
    if (manifest.diskUsage < 0 || manifest.diskSizeFull < 0) {
        throw std::invalid_argument("manifest.json holds a negative size");
    }
    prepared.diskUsage = static_cast<uint64_t>(manifest.diskUsage);
    prepared.diskSize = static_cast<uint64_t>(manifest.diskSizeFull);
    prepared.archive = archive;
    return prepared;
}

std::vector<OCI::Descriptor> pushLayers(const fs::path& archive, Registry& registry, const std::string& name,
                                        const std::shared_ptr<ImageTransportProgress>& progress, int concurrency,
                                        const std::shared_ptr<const CancellationToken>& cancellation) {
    // Opened once, never through a link: the layers are cut from and sent
    // from the same file.
    const FileDescriptor fd = openBundleFile(archive, O_RDONLY);
    if (!fd) throwErrno("cannot read archive", archive);
    auto layers = ArchivedLayout::getLayerOffsets(fd.get(), archive);
    ArchivedLayout::runBounded(
        layers.size(), concurrency,
        [&](size_t i, const std::shared_ptr<const CancellationToken>& token) {
            const auto& layer = layers[i];
            registry.pushBlob(BlobUploadSource{fd.get(), archive}, static_cast<int64_t>(layer.offset),
                              layer.descriptor.size, name,
                              layer.descriptor.digest, progress, token);
        },
        cancellation);
    std::vector<OCI::Descriptor> descriptors;
    for (auto& layer : layers) descriptors.push_back(layer.descriptor);
    return descriptors;
}

// Each layer's writes are told to `arriving`, which the extraction reads.
void pullLayers(const std::vector<OCI::Descriptor>& layers, const ProcessDirectory& staging, int archiveFd,
                const PullStaging::DirectWrites& direct, const fs::path& archive, Registry& registry,
                const std::string& name,
                const std::shared_ptr<ImageTransportProgress>& progress, int concurrency,
                const std::shared_ptr<const CancellationToken>& cancellation, ArrivingArchive& arriving) {
    auto offsets = ArchivedLayout::getWriteOffsets(layers);
    const auto receiveReserve = pullReceiveReserve();
    ArchivedLayout::runBounded(
        layers.size(), concurrency,
        [&](size_t i, const std::shared_ptr<const CancellationToken>& token) {
            const auto& layer = layers[i];
            const std::string marker = ArchivedLayout::markerName(layers, i);
            if (PullStaging::hasMarker(staging, marker)) {
                logInfo("skipping blob " + layer.digest);
                arriving.complete(i);
                progress->update(layer.size);
                return;
            }
            if (layer.mediaType != OCI::MediaType::imageArchiveLayer) throw OCIError::unknownMediaType();
            Registry::PullOptions options;
            options.size = layer.size;
            options.cancellation = token;
            options.destinationFd = archiveFd;
            // Around the page cache, as the extraction reads them: a fresh
            // cache page costs more than the device's write and read back.
            options.directFd = direct.fd();
            options.directRefused = direct.refusalHandler();
            options.written = [&arriving, i](uint64_t bytes) { arriving.written(i, bytes); };
            options.receiveReserve = receiveReserve;
            registry.pullBlob(name, layer.digest, archive, offsets[i], progress, OCI::DiskFormat::archived, options);
            if (isCancelled(token)) throw CancellationError();
            // The marker vouches for bytes on the device, not in the cache.
            if (::fdatasync(archiveFd) != 0) throwErrno("cannot sync", archive);
            arriving.synced(i);
            PullStaging::writeMarker(staging, marker);
        },
        cancellation);
}

// The configuration blob as pulled, staged; true when it is the legacy
// machine-properties form, which the bundle gets split.
bool stageConfig(const LayoutTransfer& transfer, const OCI::Manifest& manifest, const ProcessDirectory& staging) {
    std::vector<uint8_t> configBlob = transfer.registry.pullBlob(transfer.name, manifest.config.digest,
                                                                 OCI::MediaType::configJSONLegacy, manifest.config.size);
    PullStaging::writeFile(staging, ArchivedLayout::stagingConfigName,
                           std::string_view(reinterpret_cast<const char*>(configBlob.data()), configBlob.size()));
    try {
        OCI::LegacyImageConfig::fromJSON(nlohmann::json::parse(configBlob.begin(), configBlob.end()));
        return true;
    } catch (const std::exception&) {
        // Not the legacy form: the current configuration, taken as it is.
        return false;
    }
}

// A fresh extraction directory in the pull's own staging.
ProcessDirectory freshExtractDirectory(const ProcessDirectory& staged) {
    staged.removeTree(ArchivedLayout::stagingExtractName);
    return staged.makeOwned(ArchivedLayout::stagingExtractName, 0700, 0700);
}

// The extraction beside the downloads: it reads the archive as the layers
// arrive, into the staging's extraction directory, as the process. What it
// throws is kept for the pull to weigh once the layers are in.
class OverlappedExtraction {
public:
    OverlappedExtraction(const ProcessDirectory& into, ArrivingArchive& archive,
                         const std::shared_ptr<const CancellationToken>& cancellation)
        : thread_([this, &into, &archive, cancellation] {
              try {
                  into.asProcess(
                      [&](const CheckedDirectory& dir) { ImageArchive::extract(archive, dir, cancellation.get()); });
              } catch (...) {
                  failure_ = std::current_exception();
              }
              stepHook("extracted");
          }) {}

    // Waits for it; what it threw, if anything.
    std::exception_ptr join() {
        if (thread_.joinable()) thread_.join();
        return failure_;
    }

private:
    std::exception_ptr failure_;
    std::jthread thread_;  // last: started once the rest is made
};

// The extracted bundle files into the content directory, then the
// configuration in place; what moves is handed to the receiver.
void moveInto(const ProcessDirectory& extract, const ProcessDirectory& staged, bool legacyForm,
              const CheckedDirectory& content, const ImageBundle& destination, const std::optional<Owner>& receiver) {
    for (const auto& name : extract.names()) {
        PullStaging::moveOut(extract, name, content, name, receiver);
    }
    if (legacyForm) {
        splitLegacyImageConfiguration(destination.baseURL);
    } else {
        PullStaging::copyOut(staged, ArchivedLayout::stagingConfigName, content, ImageBundle::configFileName);
    }
}

}  // namespace

std::string ArchivedLayout::push(const LayoutTransfer& transfer, const std::string& reference, const ImageBundle& bundle,
                                 const fs::path& cacheDir) {
    transfer.cacheManager.ensureAvailableSpaceFor(ArchivePushStrategy(bundle.baseURL), false);
    // The archive goes to a directory of this push's own.
    const PushCache cache(cacheDir, transfer.cacheManager.imageDirURL());

    const auto& cancellation = transfer.registry.cancellation;
    PreparedArchive prepared = prepareArchive(bundle, cache.directory());
    uint64_t archiveSize = fs::file_size(prepared.archive);
    auto progress = std::make_shared<ImageTransportProgress>(static_cast<int64_t>(archiveSize), transfer.progress);
    auto layers = pushLayers(prepared.archive, transfer.registry, transfer.name, progress, transfer.concurrency,
                             cancellation);
    if (isCancelled(cancellation)) throw CancellationError();
    OCI::Descriptor config = transfer.registry.pushImageConfig(transfer.name, bundle.configURL());

    OCI::Manifest manifest;
    manifest.config = config;
    manifest.layers = std::move(layers);
    manifest.annotations = {
        {diskSizeFullAnnotation, std::to_string(prepared.diskSize)},
        {diskSizeArchivedAnnotation, std::to_string(archiveSize)},
        {diskSizeUsageAnnotation, std::to_string(prepared.diskUsage)},
    };
    return transfer.registry.pushManifest(manifest, transfer.name, reference);
}

void ArchivedLayout::pull(const LayoutTransfer& transfer, const OCI::Manifest& manifest, const ImageBundle& destination,
                          const CheckedDirectory& content, const ProcessDirectory& staged,
                          bool automaticallyCleanCache) {
    const fs::path archive = staged / stagingArchiveName;
    std::optional<ImageBundle::Lock> lock;
    staged.asProcess(
        [&](const CheckedDirectory& dir) { lock.emplace(dir.fd(), stagingArchiveName, ImageLockOperation::imagePull); });
    lock->lock();
    const int archiveFd = lock->fileDescriptor();

    ArchivePullStrategy space(manifest, destination.baseURL, staged.path(), destination.getMissingBundleFiles());
    space.stagedNames = PullStaging::names(staged);
    transfer.cacheManager.ensureAvailableSpaceFor(space, automaticallyCleanCache);
    auto progress = std::make_shared<ImageTransportProgress>(manifest.layersTotalSize(), transfer.progress);

    const bool legacyForm = stageConfig(transfer, manifest, staged);

    // The extraction reads the archive while its layers arrive: the pull
    // takes about the longer of the two, not their sum. Its output stays in
    // the staging until every layer's digest is checked.
    std::vector<uint64_t> layerSizes;
    for (const auto& layer : manifest.layers) {
        const bool archived = layer.mediaType == OCI::MediaType::imageArchiveLayer && layer.size > 0;
        layerSizes.push_back(archived ? static_cast<uint64_t>(layer.size) : 0);
    }
    // The layers go direct where the file takes it, and the extraction then
    // reads them direct too.
    const PullStaging::DirectWrites direct(staged, archiveFd, stagingArchiveName);
    const FileDescriptor directReads = direct.fd() < 0 ? FileDescriptor() : staged.forOpenedFiles([&] {
        return FileDescriptor(platform::openDirectReads(archiveFd));
    });
    ArrivingArchive arriving(archiveFd, archive.string(), std::move(layerSizes), directReads.get());
    logInfo("unpacking archive ...");
    ProcessDirectory extract = freshExtractDirectory(staged);
    std::exception_ptr extracted;
    {
        OverlappedExtraction extraction(extract, arriving, transfer.registry.cancellation);
        try {
            pullLayers(manifest.layers, staged, archiveFd, direct, archive, transfer.registry, transfer.name, progress,
                       transfer.concurrency, transfer.registry.cancellation, arriving);
        } catch (...) {
            // Nothing of a pull that failed is extracted into the image.
            arriving.stop(std::current_exception());
            extraction.join();
            try {
                staged.removeTree(stagingExtractName);
            } catch (const std::exception&) {
                // The next pull starts its extraction afresh anyway.
            }
            throw;
        }
        // Every layer is in: a read that still waits would wait for ever.
        arriving.stop(std::make_exception_ptr(std::runtime_error("the archive is shorter than its layers")));
        extracted = extraction.join();
    }
    // A longer file left by an earlier attempt must not trail the archive.
    uint64_t total = static_cast<uint64_t>(std::max<int64_t>(manifest.layersTotalSize(), 0));
    struct stat st {};
    if (::fstat(archiveFd, &st) != 0) throwErrno("cannot read", archive);
    if (static_cast<uint64_t>(st.st_size) > total && ::ftruncate(archiveFd, static_cast<off_t>(total)) != 0) {
        throwErrno("cannot size", archive);
    }
    if (arriving.rewritten()) {
        // It read bytes of an attempt that failed: all over again, from the
        // archive that is now whole and checked.
        stepHook("extracting again");
        extract = freshExtractDirectory(staged);
        extract.asProcess([&](const CheckedDirectory& into) {
            ImageArchive::extract(archiveFd, archive, into, transfer.registry.cancellation.get());
        });
    } else if (extracted) {
        std::rethrow_exception(extracted);
    }
    moveInto(extract, staged, legacyForm, content, destination, transfer.receiver);
}

void ArchivedLayout::setPullStepHookForTesting(std::function<void(const std::string& step)> hook) {
    std::lock_guard<std::mutex> lock(gStepHookMutex);
    gStepHook = std::move(hook);
}

}  // namespace tesk
