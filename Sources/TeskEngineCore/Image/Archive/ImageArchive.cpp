/*
 * Packs an image bundle into one LZ4-compressed archive and brings such an archive, or the loose
 * files of a bundle, back into the store. An export streams the bundle through encoder, compressor
 * and a counting stream into a locked partial file, renames it when complete, and then writes the
 * configuration and manifest beside it. An import compares versions, makes sure of space, fills a
 * staging directory and only then places it as the bundle. Streams are closed from the encoder or
 * extractor towards the file, even after a failure, and the first failure is the one reported.
 */
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/JSONReader.hpp"
#include "TeskEngineCore/Foundation/MetadataValueEncoding.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Image/Archive/ArchiveRecords.hpp"
#include "TeskEngineCore/Image/Archive/CallerPlaces.hpp"
#include "TeskEngineCore/Image/Archive/ImportStaging.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"

namespace tesk {

namespace fs = std::filesystem;
using platform::ArchiveByteStream;
using archive::allocatedSizeOf;
using archive::copyInto;
using archive::destinationLockName;
using archive::hasEntry;
using archive::ImportStaging;
using archive::makePartialArchive;
using archive::PartialArchive;
using archive::Placement;
using archive::placePartialArchive;
using archive::placeStagedBundle;
using archive::readRecord;
using archive::refuseNoBundleAt;
using archive::replaceNamedFile;
using archive::sourceVersion;
using archive::sweepPartialArchives;

// MARK: Manifest

nlohmann::json ImageArchiveManifest::toJSON() const {
    return {{"diskSizeFull", diskSizeFull}, {"diskSizeArchived", diskSizeArchived}, {"diskUsage", diskUsage}};
}

// A field that does not decode becomes std::invalid_argument with manifest.json in its message.
// Text that is not JSON at all fails earlier, in the caller's parse, with the parser's own
// exception.
ImageArchiveManifest ImageArchiveManifest::fromJSON(const nlohmann::json& json) {
    try {
        namespace R = JSONReader;
        ImageArchiveManifest m;
        m.diskSizeFull = R::requireInt64(json, "diskSizeFull", R::Floats::rejected);
        m.diskSizeArchived = R::requireInt64(json, "diskSizeArchived", R::Floats::rejected);
        m.diskUsage = R::requireInt64(json, "diskUsage", R::Floats::rejected);
        return m;
    } catch (const JSONDecodingError& e) {
        throw std::invalid_argument("manifest.json: " + e.description());
    }
}

ImageArchiveManifest ImageArchiveManifest::read(const fs::path& url) {
    return fromJSON(nlohmann::json::parse(readBundleFile(url, BundleRecordLimit::archiveManifest)));
}

void ImageArchiveManifest::write(const fs::path& url) const {
    // A bare file name has an empty parent path, for which "." stands in. The later steps work
    // relative to this descriptor, so the unlink and the create act in the same directory even if
    // its path is renamed in between.
    FileDescriptor dir = openBundleDirectory(url.parent_path().empty() ? fs::path(".") : url.parent_path());
    if (!dir) throwErrno("cannot write", url);
    const std::string name = url.filename().string();
    // The old entry goes first, so the text lands in a new file and not in one that a link or a
    // second name at this place leads to. ENOENT just means there was nothing to remove.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) throwErrno("cannot write", url);
    FileDescriptor out = openBundleFileAt(dir.get(), name, O_WRONLY | O_CREAT, 0644);
    if (!out) throwErrno("cannot write", url);
    const std::string text = toJSON().dump();
    writeAll(out.get(), text.data(), text.size(), url);
    if (out.close() != 0) throwErrno("cannot write", url);
}

namespace {

// The one list of names that may travel in an archive: writeArchiveTo() skips other paths when
// packing, and extract() hands the same set to the extractor. A file added to the bundle format
// must be added here too, or it is left out in both directions.
const std::set<std::string>& bundleFileNames() {
    static const std::set<std::string> names = {ImageBundle::configFileName, ImageBundle::diskFileName,
                                                ImageBundle::diskAuxFileName, ImageBundle::metadataFileName};
    return names;
}

// Closes the streams in order; the first close failure is thrown only when
// the work itself succeeded (a failed final flush is a broken archive).
void closeAll(std::initializer_list<std::function<void()>> closers, std::exception_ptr work) {
    std::exception_ptr first = work;
    // Every closer runs, even after an earlier one threw, so no stream stays open. If the work
    // succeeded and both the encoder's and the file's close fail, the encoder's failure is
    // rethrown and the file's is dropped.
    for (const auto& close : closers) {
        try {
            close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

std::string fileURLText(const fs::path& path) {
    std::string text = fs::absolute(path).lexically_normal().string();
    if (text.empty() || text.back() != '/') text += '/';
    return "file://" + text;
}

[[noreturn]] void throwCancelled() { throw std::runtime_error("cancelled"); }

// A byte stream that counts what passes and stops at a cancellation, so
// that a cancelled export or import fails at its next block and cleans up.
class WatchedStream final : public ArchiveByteStream {
public:
    // Keeps a reference, not ownership: the inner stream and the token must outlive this object. A
    // null token means the work cannot be cancelled.
    WatchedStream(ArchiveByteStream& inner, const CancellationToken* cancel) : inner_(inner), cancel_(cancel) {}

    void write(const uint8_t* data, size_t size) override {
        check();
        inner_.write(data, size);
        // Counted after the inner write returned, so a write that threw adds nothing;
        // writeArchiveInto() compares this sum with the file's size.
        bytes_ += size;
    }
    size_t read(uint8_t* data, size_t size) override {
        check();
        size_t n = inner_.read(data, size);
        bytes_ += n;
        return n;
    }
    // No cancellation check here: the clean-up after a cancel still has to be able to close the
    // stream.
    void close() override { inner_.close(); }
    uint64_t bytes() const { return bytes_; }

private:
    void check() const {
        if (cancel_ && cancel_->isCancelled()) throwCancelled();
    }
    ArchiveByteStream& inner_;
    const CancellationToken* cancel_;
    uint64_t bytes_ = 0;
};

// Stacks the encoder on the compressor on `out`. Only the two streams made here are closed here;
// `out` stays open for the caller that made it.
void writeArchiveTo(ArchiveByteStream& out, const ImageBundle& bundle) {
    uint64_t flags = platform::ArchiveFlagDeduplicateData;
    auto compressed = platform::compressionStream(out, platform::ArchiveCompression::lz4, ImageArchive::blockSize, flags);
    if (!compressed) throw ImageBundleError::failedCreatingFileStream(bundle.baseURL.string());
    platform::ArchiveEncodeStream encoder(*compressed, flags);
    std::exception_ptr failure;
    try {
        encoder.writeDirectoryContents(
            bundle.baseURL, platform::ArchiveFieldKeySet::parse(ImageArchive::fieldKeys),
            [](platform::ArchiveEntryMessage message, const std::string& path) {
                // Only the exclusion question is decided here; every other message is answered
                // with ok. For that question a path outside bundleFileNames() is skipped, so stray
                // files in the bundle directory do not reach the archive.
                if (message != platform::ArchiveEntryMessage::searchExclude) return platform::ArchiveSelection::ok;
                return bundleFileNames().count(path) ? platform::ArchiveSelection::ok : platform::ArchiveSelection::skip;
            });
    } catch (...) {
        // Held back instead of thrown on, because the encoder and the compressor must be closed
        // first; closeAll() rethrows it.
        failure = std::current_exception();
    }
    closeAll({[&] { encoder.close(); }, [&] { compressed->close(); }}, failure);
}

// MARK: Export

// The bundle's archive written beside the destination's finished one under
// a name of its own, locked while it is written, and renamed into place when
// complete: an export that fails removes it, one that was killed leaves it
// to the next export there. The descriptor of the written archive.
FileDescriptor writeArchiveInto(const ProcessDirectory& destination, const ImageBundle& bundle,
                                const CancellationToken* cancel) {
    // Swept before the new partial is made, so this export's own file is not yet among the names
    // looked at.
    sweepPartialArchives(destination);
    PartialArchive partial = makePartialArchive(destination);
    const fs::path partialPath = destination / partial.name;
    // Made as the process: the writer reopens the partial (root's) for
    // direct writes, and its thread keeps the identity it starts with.
    std::unique_ptr<ArchiveByteStream> file = destination.forOpenedFiles([&] {
        // The duplicate shares the open file description, and with it the flock. Closing the
        // writer's stream therefore does not release the lock: `held` keeps it through the size
        // check and the rename, and a sweep by another export leaves the file alone meanwhile.
        int writeFD = ::fcntl(partial.held.get(), F_DUPFD_CLOEXEC, 0);
        if (writeFD < 0) throwErrno("cannot open", partialPath);
        return platform::fileWriteStream(writeFD, partialPath.string());
    });
    std::cout << "packing ..." << std::endl;
    try {
        // Sits between the compressor and the file, so it counts compressed bytes, the same
        // quantity as the length of the finished file.
        WatchedStream watched(*file, cancel);
        std::exception_ptr failure;
        try {
            writeArchiveTo(watched, bundle);
        } catch (...) {
            failure = std::current_exception();
        }
        // The file is closed before its size is read, since closing may still write data out or
        // report a failed write.
        closeAll({[&] { file->close(); }}, failure);
        struct stat written {};
        if (::fstat(partial.held.get(), &written) != 0) throwErrno("cannot read", partialPath);
        // A writer that lost data without an error is caught here: if 5000 bytes passed through
        // but the file holds 4096, the export fails with EIO, and the partial is removed instead
        // of replacing the finished archive.
        if (static_cast<uint64_t>(written.st_size) != watched.bytes()) throwErrno("incomplete archive", partialPath, EIO);
        placePartialArchive(destination, partial, ImageArchive::archiveFileName);
    } catch (...) {
        destination.unlinkQuietly(partial.name);
        throw;
    }
    // The descriptor still refers to the file just written, so its size can be read without
    // looking up the name again. The move is explicit because a member of a local object is not
    // moved implicitly on return.
    return std::move(partial.held);
}

// The bundle's configuration and the manifest of the written archive beside
// it. Exporting into the bundle directory itself must not replace its
// configuration: the copy is then already in place.
void writeArchiveRecords(const ProcessDirectory& destination, const ImageBundle& bundle, const FileDescriptor& archive) {
    struct stat into {}, own {};
    bool intoBundle = false;
    if (FileDescriptor bundleDir = openBundleDirectory(bundle.baseURL)) {
        const bool intoKnown =
            destination.asProcess([&](const CheckedDirectory& dir) { return ::fstat(dir.fd(), &into) == 0; });
        // Device and inode are compared because different paths can lead to one directory, and an
        // inode number is unique only within its file system. If either directory cannot be
        // examined, the two count as different and the configuration is written.
        intoBundle = intoKnown && ::fstat(bundleDir.get(), &own) == 0 && into.st_dev == own.st_dev &&
                     into.st_ino == own.st_ino;
    }
    if (!intoBundle) {
        FileDescriptor config = openBundleFile(bundle.configURL(), O_RDONLY);
        if (!config) throwErrno("cannot open file", bundle.configURL());
        replaceNamedFile(destination, ImageBundle::configFileName, readRecord(config.get(), bundle.configURL()));
    }

    struct stat archived {};
    if (::fstat(archive.get(), &archived) != 0) throwErrno("cannot read", destination / ImageArchive::archiveFileName);
    ImageArchiveManifest manifest;
    // Three different sizes: the archive's length, the disk's allocated size and the disk's full
    // length. For a sparse 64 GiB disk occupying 20 GiB and packed into 9 GiB they are 9, 20 and
    // 64 GiB. HeldSourceImportStrategy later asks for space by the middle one.
    manifest.diskSizeArchived = static_cast<int64_t>(archived.st_size);
    manifest.diskUsage = static_cast<int64_t>(getAllocatedSize(bundle.diskURL()));
    manifest.diskSizeFull = static_cast<int64_t>(fs::file_size(bundle.diskURL()));
    // Written last, when the archive it describes is already in place under its final name.
    replaceNamedFile(destination, ImageArchiveManifest::fileName, manifest.toJSON().dump());
}

// MARK: Import

// The archive import's space: the diskUsage of the source's manifest.json
// plus the margin, or twice the source's allocated size plus the margin when
// that record cannot be used; every record read through the source's
// descriptor.
struct HeldSourceImportStrategy : EnsureSpaceStrategy {
    // Holds the source by reference, so the strategy must not outlive the directory it was made
    // for.
    explicit HeldSourceImportStrategy(const ProcessDirectory& source) : source(source) {}
    uint64_t computeRequiredSpace() const override {
        std::optional<int64_t> diskUsage;
        if (FileDescriptor fd = source.openFile(ImageArchiveManifest::fileName, O_RDONLY)) {
            try {
                diskUsage = ImageArchiveManifest::fromJSON(
                                nlohmann::json::parse(readRecord(fd.get(), source / ImageArchiveManifest::fileName)))
                                .diskUsage;
            } catch (const std::exception&) {
                // A manifest that does not decode is no statement of size:
                // the allocated size below stands in for it.
                diskUsage.reset();
            }
        }
        if (diskUsage) {
            uint64_t total = 0;
            // The sign is tested before the cast, which would turn -1 into the largest uint64_t. A
            // manifest that decodes but holds such a number, or one whose sum with the margin
            // overflows, is an error; it does not fall back to the allocated size.
            if (*diskUsage < 0 ||
                __builtin_add_overflow(static_cast<uint64_t>(*diskUsage), kSpaceSafetyMargin, &total)) {
                throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange,
                                         "diskUsage " + std::to_string(*diskUsage));
            }
            return total;
        }
        // The list covers both forms of a source, archive and loose files, as absent names add
        // nothing. With 10 GiB allocated the demand is 20 GiB plus the margin.
        const uint64_t allocated =
            allocatedSizeOf(source, {ImageArchive::archiveFileName, ImageBundle::configFileName,
                                     ImageBundle::diskFileName, ImageBundle::diskAuxFileName,
                                     ImageBundle::metadataFileName});
        uint64_t twice = 0, total = 0;
        if (__builtin_mul_overflow(allocated, 2, &twice) || __builtin_add_overflow(twice, kSpaceSafetyMargin, &total)) {
            throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, "image size");
        }
        return total;
    }
    const ProcessDirectory& source;
};

// Whom an import into the bundle's store stages for: the user the store
// serves, or the process.
FileSystemIdentity importer(const ImageBundle& bundle) {
    return bundle.imageCacheManager().servedUser().value_or(FileSystemIdentity::process());
}

void importFromArchive(const ImageBundle& bundle, const ProcessDirectory& source, Placement placement,
                       const std::function<void()>& replaced, const CancellationToken* cancel) {
    // Both files are required before any staging is made: an archive without a configuration
    // beside it is refused, even if it has one inside.
    if (!hasEntry(source, ImageArchive::archiveFileName) || !hasEntry(source, ImageBundle::configFileName)) {
        throw ImageBundleError::missingFiles();
    }
    std::cout << "unpacking ..." << std::endl;
    ImportStaging staging(bundle.imageCacheManager().tmpDirURL(), bundle.imageCacheManager().imageDirURL(),
                          bundle.baseURL, importer(bundle));
    FileDescriptor archive = source.openFile(ImageArchive::archiveFileName, O_RDONLY);
    if (!archive) throwErrno("cannot open file", source / ImageArchive::archiveFileName);
    ImageArchive::extract(archive.get(), source / ImageArchive::archiveFileName, staging.staging(), cancel);
    // The configuration beside the archive wins over the one inside it.
    (void)::unlinkat(staging.staging().fd(), ImageBundle::configFileName, 0);
    // The result of the unlink above is ignored because the archive need not hold a configuration;
    // either way the copy now supplies it.
    copyInto(source, ImageBundle::configFileName, staging.staging());
    // The last point where a cancellation counts. Placing the bundle does not get the token, so
    // once begun it is not broken off halfway by a cancel.
    if (cancel && cancel->isCancelled()) throwCancelled();
    placeStagedBundle(bundle, staging, placement, replaced);
    DurableFiles::syncEntries(bundle.baseURL);
}

// One retry per file; corruptedImageError when both attempts fail.
void importLegacy(const ImageBundle& bundle, const ProcessDirectory& source, Placement placement,
                  const std::function<void()>& replaced, const CancellationToken* cancel) {
    ImportStaging staging(bundle.imageCacheManager().tmpDirURL(), bundle.imageCacheManager().imageDirURL(),
                          bundle.baseURL, importer(bundle));
    for (const char* name : {ImageBundle::configFileName, ImageBundle::diskFileName, ImageBundle::diskAuxFileName}) {
        bool copied = false;
        for (int attempt = 1; attempt <= 2 && !copied; ++attempt) {
            // Checked outside the try block: thrown inside it, the cancellation would be caught as
            // a failed attempt and the copy tried again. It takes effect between copies, not
            // during one.
            if (cancel && cancel->isCancelled()) throwCancelled();
            try {
                copyInto(source, name, staging.staging());
                copied = true;
            } catch (const std::exception& e) {
                std::cout << "Attempt " << attempt << " failed to copy file: " << e.what() << std::endl;
                (void)::unlinkat(staging.staging().fd(), name, 0);
            }
        }
        // The causes of the two failures went to the output above; the caller gets only the
        // general error. Nothing has been placed yet, so the bundle at the destination is as it
        // was.
        if (!copied) throw ImageBundleError::corruptedImageError();
    }
    placeStagedBundle(bundle, staging, placement, replaced);
    DurableFiles::syncEntries(bundle.baseURL);
}

// The caller's source directory, its failures to open told as the bundle's.
ProcessDirectory openSource(const fs::path& from) {
    try {
        return ProcessDirectory::openNamed(from, false);
    } catch (const fs::filesystem_error& error) {
        // Only these two causes become image errors, told with the path the caller gave; any other
        // failure passes on unchanged.
        if (error.code().value() == ENOENT) throw ImageBundleError::doesNotExist(from.string());
        if (error.code().value() == EACCES) throw ImageBundleError::notReadable(from.string());
        throw;
    }
}

}  // namespace

fs::path ImageArchive::importLockFile(const fs::path& tmpDirURL, const fs::path& bundleURL) {
    return tmpDirURL / destinationLockName(bundleURL);
}

void ImageArchive::sweepImportLeftovers(const fs::path& tmpDirURL, const fs::path& imageDirURL) {
    archive::sweepImportLeftovers(tmpDirURL, imageDirURL);
}

void ImageArchive::setImportStepHookForTesting(std::function<void(const std::string& step)> hook) {
    archive::setImportStepHook(std::move(hook));
}

// MARK: Export

void ImageArchive::exportBundle(const ImageBundle& bundle, const fs::path& to, const CancellationToken* cancel) {
    // Validated before the destination is opened, so a bundle that fails here leaves the
    // destination untouched.
    bundle.validateBundle();
    // The destination is the caller's: opened once and used only through
    // its descriptor, as the process.
    const ProcessDirectory destination = ProcessDirectory::openNamed(to, true);
    // The archive comes before the records because the manifest states its length. Holding the
    // descriptor until the records are written also keeps the lock that far.
    const FileDescriptor archive = writeArchiveInto(destination, bundle, cancel);
    writeArchiveRecords(destination, bundle, archive);
}

// Writes an archive whose entries the callback supplies, with the compression, block size and
// field keys of an export. It writes straight to `at`: there is no partial name, no filter of
// names and no cancellation. The encoder passed to the callback is valid only during that call.
void ImageArchive::write(const fs::path& at, const Entries& entries) {
    auto file = platform::openFileWriteStream(at, 0644);
    if (!file) throw ImageBundleError::failedCreatingFileStream(at.string());
    uint64_t flags = platform::ArchiveFlagDeduplicateData;
    auto compressed = platform::compressionStream(*file, platform::ArchiveCompression::lz4, ImageArchive::blockSize, flags);
    if (!compressed) throw ImageBundleError::failedCreatingFileStream(at.string());
    platform::ArchiveEncodeStream encoder(*compressed, flags);

    std::exception_ptr failure;
    try {
        entries(encoder, platform::ArchiveFieldKeySet::parse(ImageArchive::fieldKeys));
    } catch (...) {
        failure = std::current_exception();
    }
    // Unlike writeArchiveTo(), this function opened the file itself, so the file is closed here as
    // well, after the two streams that write into it.
    closeAll({[&] { encoder.close(); }, [&] { compressed->close(); }, [&] { file->close(); }}, failure);
}

// MARK: Import

void ImageArchive::extract(int archiveFD, const fs::path& archive, const CheckedDirectory& to,
                           const CancellationToken* cancel) {
    auto file = platform::fileReadStreamAt(archiveFD, archive.string());
    if (!file) throwErrno("cannot open file", archive);
    std::exception_ptr failure;
    try {
        extract(*file, to, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    closeAll({[&] { file->close(); }}, failure);
}

void ImageArchive::extract(ArchiveByteStream& archive, const CheckedDirectory& to, const CancellationToken* cancel) {
    // Placed below the decompressor, so the token is looked at on each read of compressed data,
    // before the read itself.
    WatchedStream watched(archive, cancel);
    auto plain = platform::decompressionStream(watched, platform::ArchiveFlagNone);
    platform::ArchiveDecodeStream decoder(*plain, platform::ArchiveFlagNone);
    // Only the bundle's own files, directly in the destination.
    platform::ArchiveExtractStream extractor(to.fd(), to.path(), platform::ArchiveFlagIgnoreOperationNotPermitted,
                                             bundleFileNames());
    std::exception_ptr failure;
    try {
        platform::processArchive(decoder, extractor);
    } catch (...) {
        failure = std::current_exception();
    }
    // The extractor is closed before the stream that feeds it. `archive` belongs to the caller and
    // is not closed here.
    closeAll({[&] { extractor.close(); }, [&] { plain->close(); }}, failure);
    if (auto logger = TeskEngineCoreLogger::shared().logger()) {
        // Reached only when extraction and closing succeeded. The names are text the archive's
        // maker chose, so they are encoded before they enter a log line.
        for (const auto& name : extractor.skippedNames()) {
            logger->info("skipping unexpected archive entry " + percentEncodedMetadataValue(name));
        }
    }
}

void ImageArchive::importBundle(const ImageBundle& bundle, const fs::path& from, const CancellationToken* cancel) {
    const ProcessDirectory source = openSource(from);
    const ImageVersion sourceVer = sourceVersion(source);
    ImageVersion destination(bundle.configURL());
    // An equal version alone does not end the import: a bundle that has the right version but is
    // not valid is imported again.
    if (sourceVer == destination && bundle.isValidBundle()) {
        std::cout << "image " << fileURLText(from) << " already imported" << std::endl;
        return;
    }
    // A repository (tags and content) or a cache at the name is no image
    // to complete or replace.
    refuseNoBundleAt(bundle);
    // With destination version 2 and source version 3 the old bundle is replaced. With equal
    // versions but an invalid bundle, or with no readable version at the destination, this is
    // false, and the placement below depends on whether something sits at the name.
    bool replaceExisting = destination.version.has_value() && sourceVer != destination;
    // Said once the old image is really gone from its name.
    const auto replaced = [&] {
        std::cout << "Removing image " << bundle.baseURL.string() << " because versions differ: srcVersion ("
                  << sourceVer.version.value_or("nil") << ") != dstVersion (" << destination.version.value_or("nil")
                  << ")" << std::endl;
    };

    struct stat existing {};
    // lstat looks at the name itself, so even a link that leads nowhere counts as existing and
    // does not pass for a fresh name.
    const Placement placement = replaceExisting                                   ? Placement::replacing
                                : ::lstat(bundle.baseURL.c_str(), &existing) == 0 ? Placement::intoExisting
                                                                                  : Placement::freshName;
    // Asked for before staging starts, because the new copy is built while the old bundle still
    // takes up its own space.
    bundle.imageCacheManager().ensureAvailableSpaceFor(HeldSourceImportStrategy(source), true);

    // Both forms are staged completely under tmp first; the old bundle goes
    // only once the new one is ready to take its place.
    if (hasEntry(source, ImageArchive::archiveFileName)) {
        importFromArchive(bundle, source, placement, replaced, cancel);
    } else {
        importLegacy(bundle, source, placement, replaced, cancel);
    }
}

}  // namespace tesk
