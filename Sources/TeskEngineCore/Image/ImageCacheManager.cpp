#include "TeskEngineCore/Image/ImageCacheManager.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageBundleError.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

bool isSymlink(const fs::directory_entry& entry) {
    std::error_code ec;
    auto st = entry.symlink_status(ec);
    if (ec) throw fs::filesystem_error("cannot read entry type", entry.path(), ec);
    return fs::is_symlink(st);
}

bool isRealDirectory(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec) throw fs::filesystem_error("cannot read entry type", path, ec);
    return fs::is_directory(st);
}

}  // namespace

struct timespec ImageCacheManager::accessTime(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw fs::filesystem_error("cannot read access date", path, std::error_code(errno, std::generic_category()));
    }
    return st.st_atim;
}

// MARK: Lock

ImageCacheManager::Lock::Lock(const fs::path& url) {
    int fd = ::open(url.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw CacheLockError::couldNotAcquireLock(errnoText());
    fileDescriptor_ = fd;
    // A root server hands the lock file to the machine user so that the
    // user's own processes can take it too.
    if (::getuid() == 0 && std::getenv(GlobalConfig::Environment::Keys::vmUser) != nullptr) {
        const char* user = std::getenv(GlobalConfig::Environment::Keys::vmUser);
        struct passwd* pw = ::getpwnam(user);
        if (pw == nullptr) throw CacheLockError::failedGetpwnam(url.string());
        if (::fchown(fd, pw->pw_uid, pw->pw_gid) != 0) throw CacheLockError::failedChown(url.string());
    }
}

ImageCacheManager::Lock::~Lock() {
    if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
}

void ImageCacheManager::Lock::lock() {
    int rc;
    do {
        rc = ::flock(fileDescriptor_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw CacheLockError::couldNotAcquireLock(errnoText());
}

// MARK: Manager

ImageCacheManager::ImageCacheManager(fs::path tmpDirURL, fs::path imageDirURL, fs::path dataDirURL,
                                     std::shared_ptr<Logger> logger)
    : tmpDirURL_(std::move(tmpDirURL)),
      imageDirURL_(std::move(imageDirURL)),
      dataDirURL_(std::move(dataDirURL)),
      cleanupLockURL_(imageDirURL_ / ".cache.lock"),
      logger_(std::move(logger)) {}

uint64_t ImageCacheManager::capacity() const { return SpaceReadings::availableCapacity(dataDirURL_); }

uint64_t ImageCacheManager::totalCapacity() const { return SpaceReadings::totalCapacity(dataDirURL_); }

void ImageCacheManager::ensureAvailableSpaceFor(const EnsureSpaceStrategy& strategy,
                                                bool automaticallyCleanCache) const {
    uint64_t total = totalCapacity();
    uint64_t required = strategy.computeRequiredSpace();
    if (required >= total) throw ImageBundleError::insufficientTotalSpace(required, total);

    Lock lock(cleanupLockURL_);
    lock.lock();

    uint64_t available = capacity();
    if (available >= required) return;
    if (!automaticallyCleanCache) throw ImageBundleError::insufficientSpace(required, available);

    if (logger_) logger_->info("Freeing required space: " + std::to_string(required));
    // The whole requirement, not the shortfall: eviction makes room for the
    // operation as if nothing were free.
    uint64_t reclaimed = free(required);
    if (logger_) logger_->info("Reclaimed space: " + std::to_string(reclaimed));

    uint64_t after = capacity();
    if (after < required) throw ImageBundleError::insufficientSpace(required, after);
}

uint64_t ImageCacheManager::free(uint64_t requiredSpace) const {
    uint64_t tmp = removeTemporaryFiles();
    if (tmp >= requiredSpace) {
        pruneEmptyDirs({tmpDirURL_});
        return tmp;
    }

    std::vector<fs::path> links;
    std::vector<EvictionCandidate> candidates;
    std::error_code ec;
    fs::recursive_directory_iterator it(imageDirURL_, fs::directory_options::none, ec);
    if (ec) throw fs::filesystem_error("cannot list images", imageDirURL_, ec);
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw fs::filesystem_error("cannot list images", imageDirURL_, ec);
        const auto& entry = *it;
        if (isSymlink(entry)) {
            links.push_back(entry.path());
        } else if (isRealDirectory(entry.path())) {
            // The access date is read before the walk descends: listing a
            // directory can itself move its access time (relatime), which
            // would make every image look just used.
            if (ImageBundle(entry.path()).isValidBundle()) candidates.push_back({entry.path(), accessTime(entry.path())});
        }
    }
    if (ec) throw fs::filesystem_error("cannot list images", imageDirURL_, ec);

    uint64_t images = removeImages(requiredSpace, candidates);
    pruneSymbolicLinks(links);
    pruneEmptyDirs({tmpDirURL_, imageDirURL_});
    return tmp + images;
}

uint64_t ImageCacheManager::removeImages(uint64_t requiredSpace, std::vector<EvictionCandidate>& imageDirs) const {
    std::stable_sort(imageDirs.begin(), imageDirs.end(), [](const auto& a, const auto& b) {
        if (a.accessTime.tv_sec != b.accessTime.tv_sec) return a.accessTime.tv_sec < b.accessTime.tv_sec;
        return a.accessTime.tv_nsec < b.accessTime.tv_nsec;
    });
    uint64_t reclaimed = 0;
    for (const auto& candidate : imageDirs) {
        if (reclaimed >= requiredSpace) break;
        uint64_t size = SpaceReadings::allocatedSize(candidate.path);
        fs::remove_all(candidate.path);
        reclaimed += size;
    }
    return reclaimed;
}

uint64_t ImageCacheManager::removeTemporaryFiles() const {
    struct Staging {
        fs::path dir;
        fs::path lockFile;  // empty for an import's directory lock
    };
    std::vector<Staging> stagings;

    std::error_code ec;
    fs::recursive_directory_iterator it(tmpDirURL_, fs::directory_options::none, ec);
    if (ec) throw fs::filesystem_error("cannot list temporary files", tmpDirURL_, ec);
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw fs::filesystem_error("cannot list temporary files", tmpDirURL_, ec);
        const fs::path dir = it->path();
        if (!isRealDirectory(dir)) continue;

        std::vector<fs::path> kept;
        fs::directory_iterator children(dir, ec);
        if (ec) throw fs::filesystem_error("cannot list temporary files", dir, ec);
        for (const auto& child : children) {
            auto name = child.path().filename().string();
            if ((name == "image.aar" || name == "disk.img") && !isRealDirectory(child.path())) {
                kept.push_back(child.path());
            }
        }
        if (kept.empty()) continue;
        it.disable_recursion_pending();
        bool isPull = dir.filename().string().rfind("sha256:", 0) == 0;
        stagings.push_back({dir, isPull ? kept.front() : fs::path()});
    }
    if (ec) throw fs::filesystem_error("cannot list temporary files", tmpDirURL_, ec);

    uint64_t total = 0;
    for (const auto& staging : stagings) {
        bool isPull = !staging.lockFile.empty();
        try {
            ImageBundle::Lock lock(isPull ? staging.lockFile : staging.dir,
                                   isPull ? ImageLockOperation::imagePull : ImageLockOperation::imageImport);
            lock.lock();
            uint64_t size = SpaceReadings::allocatedSize(staging.dir);
            fs::remove_all(staging.dir);
            total += size;
        } catch (const ImageLockError& error) {
            // In use by a running pull or import, in this or another process.
            if (error.kind != ImageLockError::Kind::imageLocked) throw;
        }
    }
    return total;
}

void ImageCacheManager::pruneSymbolicLinks(const std::vector<fs::path>& links) const {
    for (const auto& link : links) {
        std::error_code ec;
        if (!fs::exists(fs::status(link, ec))) fs::remove(link);
    }
}

void ImageCacheManager::pruneEmptyDirs(const std::vector<fs::path>& roots) const {
    std::function<void(const fs::path&)> prune = [&](const fs::path& directory) {
        std::vector<fs::path> subdirectories;
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (isRealDirectory(entry.path())) subdirectories.push_back(entry.path());
        }
        for (const auto& sub : subdirectories) {
            prune(sub);
            if (fs::is_empty(sub)) fs::remove(sub);
        }
    };
    for (const auto& root : roots) prune(root);
}

}  // namespace tesk
