#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "Platform/AppleArchive/AppleArchive.hpp"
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

void removeAllIgnoringErrors(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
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

// The import's own directory under tmp, locked for the whole import. Its
// name comes from the destination bundle, never from the source path, so
// two imports into one bundle exclude each other and a source named ".."
// cannot point it anywhere else.
class ImportStaging {
public:
    ImportStaging(const fs::path& tmpDir, const fs::path& bundleURL)
        : directory_(ImageArchive::importStagingDirectory(tmpDir, bundleURL)) {
        fs::create_directories(directory_);
        lock_ = std::make_unique<ImageBundle::Lock>(directory_, ImageLockOperation::imageImport);
        lock_->lock();
        locked_ = true;
        // Leftovers of an import that died: start empty.
        for (const auto& entry : fs::directory_iterator(directory_)) fs::remove_all(entry.path());
    }
    ~ImportStaging() {
        // Only the holder of the lock cleans up; otherwise it is another
        // import's directory.
        if (locked_) {
            removeAllIgnoringErrors(directory_);
            removeAllIgnoringErrors(previousDirectory());
        }
    }
    const fs::path& directory() const { return directory_; }
    fs::path previousDirectory() const { return directory_.string() + "-previous"; }

private:
    fs::path directory_;
    std::unique_ptr<ImageBundle::Lock> lock_;
    bool locked_ = false;
};

// Puts the staged files in place of the bundle's. With replaceExisting the
// old bundle directory is set aside first and restored when the move fails,
// so a failed import never leaves the store without its image.
void placeStagedBundle(const ImageBundle& bundle, const ImportStaging& staging, bool replaceExisting) {
    std::error_code ec;
    bool setAside = false;
    fs::path previous = staging.previousDirectory();
    std::unique_ptr<ImageBundle::Lock> previousLock;
    if (replaceExisting && fs::exists(fs::symlink_status(bundle.baseURL, ec))) {
        removeAllIgnoringErrors(previous);
        fs::rename(bundle.baseURL, previous);
        setAside = true;
        // Cache cleanup skips locked import directories; this one holds the
        // old bundle until the new one is in place.
        if (fs::is_directory(fs::symlink_status(previous, ec))) {
            previousLock = std::make_unique<ImageBundle::Lock>(previous, ImageLockOperation::imageImport);
            previousLock->lock();
        }
    }
    try {
        ImageArchive::moveExtractedFiles(staging.directory(), bundle.baseURL);
    } catch (...) {
        if (setAside) {
            removeAllIgnoringErrors(bundle.baseURL);
            fs::rename(previous, bundle.baseURL, ec);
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
    removeIgnoringErrors(to / ImageArchive::archiveFileName);
    std::cout << "packing ..." << std::endl;
    createArchive(bundle, to / ImageArchive::archiveFileName);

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
    auto file = platform::openFileStream(at, O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    for (const auto& entry : fs::directory_iterator(from)) {
        fs::path target = to / entry.path().filename();
        removeIgnoringErrors(target);
        ImageUtil::moveFile(entry.path(), target);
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
    extract(from / ImageArchive::archiveFileName, staging.directory());
    // The configuration beside the archive wins over the one inside it.
    removeIgnoringErrors(staging.directory() / ImageBundle::configFileName);
    ImageUtil::copyFile(from / ImageBundle::configFileName, staging.directory() / ImageBundle::configFileName);
    DurableFiles::syncTree(staging.directory());
    placeStagedBundle(bundle, staging, versionsDiffer(bundle, from));
    DurableFiles::syncEntries(bundle.baseURL);
}

void ImageArchive::importLegacy(const ImageBundle& bundle, const fs::path& from) {
    ImportStaging staging(bundle.imageCacheManager().tmpDirURL(), bundle.baseURL);
    for (const char* name : {ImageBundle::configFileName, ImageBundle::diskFileName, ImageBundle::diskAuxFileName}) {
        copyWithRetry(from / name, staging.directory() / name);
    }
    DurableFiles::syncTree(staging.directory());
    placeStagedBundle(bundle, staging, versionsDiffer(bundle, from));
    DurableFiles::syncEntries(bundle.baseURL);
}

void ImageArchive::copyWithRetry(const fs::path& from, const fs::path& to) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            ImageUtil::copyFile(from, to);
            return;
        } catch (const std::exception& e) {
            std::cout << "Attempt " << attempt << " failed to copy file: " << e.what() << std::endl;
            removeIgnoringErrors(to);
        }
    }
    throw ImageBundleError::corruptedImageError();
}

}  // namespace tesk
