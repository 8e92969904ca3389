#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Foundation/JSONReader.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/Foundation/MetadataValueEncoding.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk {

namespace fs = std::filesystem;
using platform::ArchiveByteStream;

// MARK: Manifest

nlohmann::json ImageArchiveManifest::toJSON() const {
    return {{"diskSizeFull", diskSizeFull}, {"diskSizeArchived", diskSizeArchived}, {"diskUsage", diskUsage}};
}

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
    std::ifstream in(url, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("cannot read", url, std::error_code(errno ? errno : ENOENT, std::generic_category()));
    }
    return fromJSON(nlohmann::json::parse(in));
}

void ImageArchiveManifest::write(const fs::path& url) const {
    std::ofstream out(url, std::ios::binary | std::ios::trunc);
    out << toJSON().dump();
    out.close();
    if (!out) throw fs::filesystem_error("cannot write", url, std::error_code(EIO, std::generic_category()));
}

namespace {

const std::set<std::string>& bundleFileNames() {
    static const std::set<std::string> names = {ImageBundle::configFileName, ImageBundle::diskFileName,
                                                ImageBundle::diskAuxFileName, ImageBundle::metadataFileName};
    return names;
}

void removeIgnoringErrors(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Closes the streams in order; the first close failure is thrown only when
// the work itself succeeded (a failed final flush is a broken archive).
void closeAll(std::initializer_list<std::function<void()>> closers, std::exception_ptr work) {
    std::exception_ptr first = work;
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

// The first 8 bytes of the digest: enough to tell imports apart.
std::string shortDigest(const std::string& text) { return sha256Hex(text).substr(0, 16); }

// The source file (the caller's, outside the store) into the staging
// directory under the same name.
void copyInto(const fs::path& source, const CheckedDirectory& staging) {
    FileDescriptor dir = openBundleDirectory(source.parent_path().empty() ? fs::path(".") : source.parent_path());
    if (!dir) throwErrno("cannot open file", source);
    const std::string name = source.filename().string();
    sparseCopyAt(dir.get(), name, staging.fd(), name, source, staging / name);
}

bool tryLockDescriptor(int fd) {
    int rc = retryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    throw ImageLockError::couldNotAcquireLock(errnoText());
}

// The directory `name` of tmp, locked; nullopt when another process holds
// it. A directory removed between the open and the lock (by its holder or a
// sweep) is not the one of that name any more: opened again.
std::optional<CheckedDirectory> lockedDirectory(const CheckedDirectory& tmp, const std::string& name, bool create) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (create && ::mkdirat(tmp.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
            throwErrno("cannot create directory", tmp / name);
        }
        std::optional<CheckedDirectory> dir = tmp.openIfPresent(name);
        if (!dir) {
            if (create) continue;
            return std::nullopt;
        }
        if (!tryLockDescriptor(dir->fd())) return std::nullopt;
        struct stat held {};
        auto now = tmp.status(name);
        if (::fstat(dir->fd(), &held) == 0 && now && now->st_ino == held.st_ino && now->st_dev == held.st_dev) {
            return dir;
        }
    }
    throwErrno("cannot lock", tmp / name, EAGAIN);
}

// Removes the import directories of tmp that no running import holds: what
// an import that died left there.
void sweepDeadImports(const CheckedDirectory& tmp) {
    for (const auto& name : tmp.names()) {
        if (name.rfind("import-", 0) != 0) continue;
        auto st = tmp.status(name);
        if (!st || !S_ISDIR(st->st_mode)) continue;
        try {
            if (auto dead = lockedDirectory(tmp, name, false)) tmp.removeTree(name);
        } catch (const fs::filesystem_error&) {
            // Changed meanwhile: the next import looks again.
        }
    }
}

// Archives an export is still writing, beside the finished one.
constexpr const char* partialArchivePrefix = ".image.aar.partial-";

// Removes the partial archives of the directory that no running export
// holds: what an export that died left there.
void sweepPartialArchives(const CheckedDirectory& dir) {
    for (const auto& name : dir.names()) {
        if (name.rfind(partialArchivePrefix, 0) != 0) continue;
        FileDescriptor fd = openBundleFileAt(dir.fd(), name, O_RDONLY);
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) (void)::unlinkat(dir.fd(), name.c_str(), 0);
    }
}

// The import's own directories under tmp, used only through descriptors:
// import-<hash of the destination>/ locked for the whole import, and inside
// it the staging directory of a random name made by this import alone (the
// machine user can write in tmp and must not get it to extract anywhere
// else). The lock's name comes from the destination bundle, never from the
// source path, so two imports into one bundle exclude each other and a
// source named ".." cannot point it anywhere else.
class ImportStaging {
public:
    ImportStaging(const fs::path& tmpDir, const fs::path& bundleURL) {
        fs::create_directories(tmpDir);
        tmp_ = CheckedDirectory::openTop(tmpDir);
        lockName_ = ImageArchive::importStagingDirectory(tmpDir, bundleURL).filename().string();
        sweepDeadImports(tmp_);
        auto locked = lockedDirectory(tmp_, lockName_, true);
        if (!locked) throw ImageLockError::imageLocked(ImageLockOperation::imageImport);
        lock_ = std::move(*locked);
        // Leftovers of an import that died while the sweep could not see them.
        lock_.removeContents();
        stagingName_ = "staging-" + randomSuffix();
        staging_ = lock_.makeExclusive(stagingName_, 0755);
        // The cache cleanup skips staging directories it cannot lock.
        if (!tryLockDescriptor(staging_.fd())) throw ImageLockError::imageLocked(ImageLockOperation::imageImport);
    }
    ~ImportStaging() {
        try {
            lock_.removeContents();
            (void)::unlinkat(tmp_.fd(), lockName_.c_str(), AT_REMOVEDIR);
        } catch (const std::exception&) {
        }
    }
    const CheckedDirectory& staging() const { return staging_; }
    const CheckedDirectory& lockDirectory() const { return lock_; }
    // The path of the staging directory that reaches exactly the directory
    // held, for readers that take a path.
    fs::path heldPath() const { return "/proc/self/fd/" + std::to_string(staging_.fd()); }

    static std::string randomSuffix() {
        std::random_device random;
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%08x%08x", random(), random());
        return buffer;
    }

private:
    CheckedDirectory tmp_;
    std::string lockName_;
    CheckedDirectory lock_;
    std::string stagingName_;
    CheckedDirectory staging_;
};

// Puts the staged files in place of the bundle's. With replaceExisting the
// old bundle directory is set aside first (into the import's own locked
// directory) and restored when the move fails, so a failed import never
// leaves the store without its image.
void placeStagedBundle(const ImageBundle& bundle, const ImportStaging& staging, bool replaceExisting) {
    const CheckedEntry target =
        ImageUtil::makeStoreEntry(bundle.baseURL, bundle.imageCacheManager().imageDirURL());
    bool setAside = false;
    const std::string previous = "previous-" + ImportStaging::randomSuffix();
    std::optional<CheckedDirectory> previousHeld;
    if (replaceExisting && target.parent.status(target.name)) {
        target.parent.rename(target.name, staging.lockDirectory(), previous, RENAME_NOREPLACE);
        setAside = true;
        // Cache cleanup skips locked import directories; this one holds the
        // old bundle until the new one is in place.
        try {
            previousHeld = staging.lockDirectory().openIfPresent(previous);
            if (previousHeld) tryLockDescriptor(previousHeld->fd());
        } catch (const fs::filesystem_error&) {
        }
    }
    try {
        ImageArchive::moveExtractedFiles(staging.staging(), target.parent.make(target.name));
    } catch (...) {
        if (setAside) {
            try {
                target.parent.removeTree(target.name);
                staging.lockDirectory().rename(previous, target.parent, target.name, RENAME_NOREPLACE);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
}

// An existing bundle whose version differs from the source's is replaced as
// a whole; otherwise the import goes over the existing directory.
bool versionsDiffer(const ImageBundle& bundle, const fs::path& from) {
    ImageVersion destination(bundle.configURL());
    return destination.version.has_value() && ImageVersion(from / ImageBundle::configFileName) != destination;
}

}  // namespace

fs::path ImageArchive::importStagingDirectory(const fs::path& tmpDirURL, const fs::path& bundleURL) {
    return tmpDirURL / ("import-" + shortDigest(fs::absolute(bundleURL).lexically_normal().string()));
}

// MARK: Export

void ImageArchive::exportBundle(const ImageBundle& bundle, const fs::path& to) {
    bundle.validateBundle();
    fs::create_directories(to);
    // The archive is written under a name of its own, locked while it is
    // written, and renamed into place when complete: an export that fails
    // removes it, one that was killed leaves it to the next export here.
    const CheckedDirectory destination = CheckedDirectory::openTop(to);
    sweepPartialArchives(destination);
    const std::string partial = partialArchivePrefix + ImportStaging::randomSuffix();
    FileDescriptor held = openBundleFileAt(destination.fd(), partial, O_WRONLY | O_CREAT, 0644);
    if (!held) throwErrno("cannot create", to / partial);
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) throwErrno("cannot lock", to / partial);
    std::cout << "packing ..." << std::endl;
    try {
        createArchive(bundle, to / partial);
        destination.rename(partial, destination, ImageArchive::archiveFileName);
    } catch (...) {
        (void)::unlinkat(destination.fd(), partial.c_str(), 0);
        throw;
    }

    // Exporting into the bundle directory itself must not delete its
    // configuration: the copy is then already in place.
    std::error_code ec;
    if (!fs::equivalent(to, bundle.baseURL, ec)) {
        removeIgnoringErrors(to / ImageBundle::configFileName);
        ImageUtil::copyFile(bundle.configURL(), to / ImageBundle::configFileName);
    }

    ImageArchiveManifest manifest;
    manifest.diskSizeArchived = static_cast<int64_t>(fs::file_size(to / ImageArchive::archiveFileName));
    manifest.diskUsage = static_cast<int64_t>(getAllocatedSize(bundle.diskURL()));
    manifest.diskSizeFull = static_cast<int64_t>(fs::file_size(bundle.diskURL()));
    removeIgnoringErrors(to / ImageArchiveManifest::fileName);
    manifest.write(to / ImageArchiveManifest::fileName);
}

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
    closeAll({[&] { encoder.close(); }, [&] { compressed->close(); }, [&] { file->close(); }}, failure);
}

void ImageArchive::createArchive(const ImageBundle& bundle, const fs::path& at) {
    write(at, [&](platform::ArchiveEncodeStream& encoder, const platform::ArchiveFieldKeySet& keys) {
        encoder.writeDirectoryContents(
            bundle.baseURL, keys, [](platform::ArchiveEntryMessage message, const std::string& path) {
                if (message != platform::ArchiveEntryMessage::searchExclude) return platform::ArchiveSelection::ok;
                return bundleFileNames().count(path) ? platform::ArchiveSelection::ok : platform::ArchiveSelection::skip;
            });
    });
}

// MARK: Import

void ImageArchive::extract(const fs::path& at, const fs::path& to) {
    auto file = platform::openFileStream(at, O_RDONLY, 0);
    if (!file) throw ImageBundleError::failedCreatingFileStream(at.string());
    auto plain = platform::decompressionStream(*file, platform::ArchiveFlagNone);
    platform::ArchiveDecodeStream decoder(*plain, platform::ArchiveFlagNone);
    // Only the bundle's own files, directly in the destination.
    platform::ArchiveExtractStream extractor(to, platform::ArchiveFlagIgnoreOperationNotPermitted, bundleFileNames());

    std::exception_ptr failure;
    try {
        platform::processArchive(decoder, extractor);
    } catch (...) {
        failure = std::current_exception();
    }
    closeAll({[&] { extractor.close(); }, [&] { plain->close(); }, [&] { file->close(); }}, failure);
    if (auto logger = TeskEngineCoreLogger::shared().logger()) {
        for (const auto& name : extractor.skippedNames()) {
            logger->info("skipping unexpected archive entry " + percentEncodedMetadataValue(name));
        }
    }
}

void ImageArchive::moveExtractedFiles(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    moveExtractedFiles(CheckedDirectory::openTop(from), CheckedDirectory::openTop(to));
}

void ImageArchive::moveExtractedFiles(const CheckedDirectory& from, const CheckedDirectory& to) {
    for (const auto& name : from.names()) {
        (void)::unlinkat(to.fd(), name.c_str(), 0);
        ImageUtil::moveFile(from, name, to, name);
    }
}

void ImageArchive::importBundle(const ImageBundle& bundle, const fs::path& from) {
    std::error_code ec;
    if (!fs::exists(from, ec)) throw ImageBundleError::doesNotExist(from.string());
    if (::access(from.c_str(), R_OK) != 0) throw ImageBundleError::notReadable(from.string());

    ImageVersion source(from / ImageBundle::configFileName);
    ImageVersion destination(bundle.configURL());
    if (source == destination && bundle.isValidBundle()) {
        std::cout << "image " << fileURLText(from) << " already imported" << std::endl;
        return;
    }
    bool replaceExisting = destination.version.has_value() && source != destination;
    if (replaceExisting) {
        std::cout << "Removing image " << bundle.baseURL.string() << " because versions differ: srcVersion ("
                  << source.version.value_or("nil") << ") != dstVersion (" << *destination.version << ")"
                  << std::endl;
    }

    bundle.imageCacheManager().ensureAvailableSpaceFor(ArchiveImportStrategy(from), true);

    // Both forms are staged completely under tmp first; the old bundle goes
    // only once the new one is ready to take its place.
    if (fs::exists(from / ImageArchive::archiveFileName, ec)) {
        importFromArchive(bundle, from);
    } else {
        importLegacy(bundle, from);
    }
}

void ImageArchive::importFromArchive(const ImageBundle& bundle, const fs::path& from) {
    std::error_code ec;
    if (!fs::exists(from / ImageArchive::archiveFileName, ec) || !fs::exists(from / ImageBundle::configFileName, ec)) {
        throw ImageBundleError::missingFiles();
    }
    std::cout << "unpacking ..." << std::endl;
    ImportStaging staging(bundle.imageCacheManager().tmpDirURL(), bundle.baseURL);
    extract(from / ImageArchive::archiveFileName, staging.heldPath());
    // The configuration beside the archive wins over the one inside it.
    (void)::unlinkat(staging.staging().fd(), ImageBundle::configFileName, 0);
    copyInto(from / ImageBundle::configFileName, staging.staging());
    DurableFiles::syncTree(staging.staging());
    placeStagedBundle(bundle, staging, versionsDiffer(bundle, from));
    DurableFiles::syncEntries(bundle.baseURL);
}

void ImageArchive::importLegacy(const ImageBundle& bundle, const fs::path& from) {
    ImportStaging staging(bundle.imageCacheManager().tmpDirURL(), bundle.baseURL);
    for (const char* name : {ImageBundle::configFileName, ImageBundle::diskFileName, ImageBundle::diskAuxFileName}) {
        copyWithRetry(from / name, staging.staging());
    }
    DurableFiles::syncTree(staging.staging());
    placeStagedBundle(bundle, staging, versionsDiffer(bundle, from));
    DurableFiles::syncEntries(bundle.baseURL);
}

void ImageArchive::copyWithRetry(const fs::path& from, const CheckedDirectory& to) {
    const std::string name = from.filename().string();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            copyInto(from, to);
            return;
        } catch (const std::exception& e) {
            std::cout << "Attempt " << attempt << " failed to copy file: " << e.what() << std::endl;
            (void)::unlinkat(to.fd(), name.c_str(), 0);
        }
    }
    throw ImageBundleError::corruptedImageError();
}

}  // namespace tesk
