#include "TeskEngineCore/Image/ImageCacheManager.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/LockFile.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Image/ImageBundleError.hpp"
#include "TeskEngineCore/Image/ImageBundleFiles.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"

namespace tesk {

namespace {

std::mutex backgroundRemovalsMutex;
std::condition_variable backgroundRemovalsChanged;
size_t backgroundRemovals = 0;

}  // namespace

ImageCacheManager::BackgroundRemoval::BackgroundRemoval() {
    std::lock_guard lock(backgroundRemovalsMutex);
    ++backgroundRemovals;
}

ImageCacheManager::BackgroundRemoval::~BackgroundRemoval() {
    {
        std::lock_guard lock(backgroundRemovalsMutex);
        --backgroundRemovals;
    }
    backgroundRemovalsChanged.notify_all();
}

bool ImageCacheManager::awaitBackgroundRemovals(std::chrono::milliseconds limit) {
    std::unique_lock lock(backgroundRemovalsMutex);
    return backgroundRemovalsChanged.wait_for(lock, limit, [] { return backgroundRemovals == 0; });
}

namespace fs = std::filesystem;

namespace {

using Held = std::shared_ptr<const CheckedDirectory>;

// The directory `name` of dir; nullopt when it is gone or no directory any
// more (swapped for a link or a file since it was listed: not followed).
std::optional<CheckedDirectory> openChildDirectory(const CheckedDirectory& dir, const std::string& name) {
    try {
        return dir.openIfPresent(name);
    } catch (const fs::filesystem_error& error) {
        // Gone meanwhile, swapped for a link or a file, or closed to the
        // identity walking: not followed, not entered.
        const int code = error.code().value();
        if (code == ELOOP || code == ENOTDIR || code == EACCES) return std::nullopt;
        throw;
    }
}

// The identity a directory of the store is entered and changed under: the
// process's own for a directory the process owns (a root server's pull
// staging is root's, 0700), the caller's for everything else, so that what
// the machine user made or planted is still walked with only that user's
// reach. The same identity everywhere for a caller that is the process.
FileSystemIdentity sideOf(const struct stat& st, const FileSystemIdentity& caller) {
    return st.st_uid == ::geteuid() ? FileSystemIdentity::process() : caller;
}

// Walks the tree below `dir` through descriptors, never into a link: visit
// gets each entry with its parent and status and says whether to descend
// into a directory. A directory is visited and walked under its side.
void walkHeld(const Held& dir, int depth, const FileSystemIdentity& caller,
              const std::function<bool(const Held&, const std::string&, const struct stat&)>& visit) {
    // Deeper than any store layout: left alone rather than exhausting descriptors.
    if (depth > 32) return;
    for (const auto& name : dir->names()) {
        auto st = dir->status(name);
        if (!st) continue;
        std::optional<ActingAs> side;
        if (S_ISDIR(st->st_mode)) side.emplace(sideOf(*st, caller));
        if (!visit(dir, name, *st) || !S_ISDIR(st->st_mode)) continue;
        std::optional<CheckedDirectory> child = openChildDirectory(*dir, name);
        // Walked under the side of what was listed: another directory
        // swapped in meanwhile is not entered.
        struct stat opened {};
        if (!child || ::fstat(child->fd(), &opened) != 0 || opened.st_uid != st->st_uid) continue;
        walkHeld(std::make_shared<const CheckedDirectory>(std::move(*child)), depth + 1, caller, visit);
    }
}

// An entry exists for the bundle check; a final link is followed as a
// plain existence test would.
bool hasEntry(const CheckedDirectory& dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir.fd(), name, &st, 0) == 0;
}

bool isBundle(const CheckedDirectory& dir) {
    return hasEntry(dir, ImageBundleFiles::config) && hasEntry(dir, ImageBundleFiles::disk) &&
           hasEntry(dir, ImageBundleFiles::diskAux) && hasEntry(dir, ImageBundleFiles::metadata);
}

// An exclusive lock without waiting, on a descriptor: false when another
// process (or open) holds it.
bool tryLock(int fd) {
    int rc = retryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    throw CacheLockError::couldNotAcquireLock(errnoText());
}

// Whether a running call holds the directory: a pull or a Copy filling it,
// a Save making it, a look at content before its tag. Eviction never takes
// such a directory, however empty or complete it looks; the hold taken here
// lasts until the returned descriptor closes, across the removal.
std::optional<FileDescriptor> holdUnused(const CheckedDirectory& dir) {
    FileDescriptor held(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held || !tryLock(held.get())) return std::nullopt;
    return held;
}

}  // namespace

struct timespec ImageCacheManager::accessTime(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throwErrno("cannot read access date", path);
    }
    return st.st_atim;
}

// MARK: Lock

ImageCacheManager::Lock::Lock(const fs::path& url, const std::optional<std::string>& owner) : url_(url) {
    OpenedLockFile opened;
    try {
        // The image directory is the layout's own, opened by its path.
        const CheckedDirectory images = CheckedDirectory::openTop(url.parent_path());
        opened = openLockFile(images, url.filename().string(), 0660);
    } catch (const std::exception& e) {
        throw CacheLockError::couldNotAcquireLock(lockFileFailure(e));
    }
    fileDescriptor_ = opened.fd.release();
    // A root process gives a file it made to the machine user, so that the
    // user's own processes can take it too; the file's owner, not the
    // thread, tells whether it still has to.
    if (opened.created && ::geteuid() == 0 && owner) {
        struct passwd* pw = ::getpwnam(owner->c_str());
        if (pw == nullptr) throw CacheLockError::failedGetpwnam(url.string());
        struct stat st {};
        if (::fstat(fileDescriptor_, &st) != 0) throw CacheLockError::failedChown(url.string());
        if (st.st_uid != pw->pw_uid && ::fchown(fileDescriptor_, pw->pw_uid, pw->pw_gid) != 0) {
            throw CacheLockError::failedChown(url.string());
        }
    }
}

ImageCacheManager::Lock::~Lock() {
    if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
}

void ImageCacheManager::Lock::lock(const std::shared_ptr<const CancellationToken>& cancellation,
                                   const std::shared_ptr<Logger>& logger) {
    // Polled, not a blocking flock: only a signal ends that, and a call
    // given up must not stay behind another process's eviction.
    constexpr auto poll = std::chrono::milliseconds(20);
    const auto notice = std::chrono::steady_clock::now() + noticeDelay;
    bool told = false;
    for (;;) {
        if (retryOnInterrupt([&] { return ::flock(fileDescriptor_, LOCK_EX | LOCK_NB); }) == 0) return;
        if (errno != EWOULDBLOCK) throw CacheLockError::couldNotAcquireLock(url_.string() + ": " + errnoText());
        if (!told && std::chrono::steady_clock::now() >= notice) {
            told = true;
            if (logger) logger->notice("The image cache is locked by another process: waiting for " + url_.string());
        }
        if (!cancellation) {
            std::this_thread::sleep_for(poll);
        } else if (!cancellation->sleepFor(poll)) {
            throw CancellationError();
        }
    }
}

// MARK: Manager

ImageCacheManager::ImageCacheManager(StoreDirectories directories, std::shared_ptr<Logger> logger,
                                     std::optional<std::string> lockOwner)
    : directories_(std::move(directories)),
      cleanupLockURL_(directories_.image / ".cache.lock"),
      logger_(std::move(logger)),
      lockOwner_(std::move(lockOwner)),
      servedUser_(FileSystemIdentity::servedUser(lockOwner_)) {}

ImageCacheManager ImageCacheManager::cancelledBy(std::shared_ptr<const CancellationToken> cancellation) const {
    ImageCacheManager manager = *this;
    manager.cancellation_ = std::move(cancellation);
    return manager;
}

uint64_t ImageCacheManager::capacity() const { return SpaceReadings::availableCapacity(directories_.data); }

uint64_t ImageCacheManager::totalCapacity() const { return SpaceReadings::totalCapacity(directories_.data); }

void ImageCacheManager::ensureAvailableSpaceFor(const EnsureSpaceStrategy& strategy,
                                                bool automaticallyCleanCache) const {
    uint64_t total = totalCapacity();
    uint64_t required = strategy.computeRequiredSpace();
    if (required >= total) throw ImageBundleError::insufficientTotalSpace(required, total);

    Lock lock(cleanupLockURL_, lockOwner_);
    lock.lock(cancellation_, logger_);

    uint64_t available = capacity();
    if (available >= required) return;
    // A pull that just answered may still be removing its staging (often
    // hundreds of MiB): its space comes back without evicting anything.
    awaitBackgroundRemovals(std::chrono::seconds(30));
    available = capacity();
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
        pruneEmptyDirs({directories_.tmp});
        return tmp;
    }

    std::vector<HeldEntry> links;
    std::vector<EvictionCandidate> candidates;
    auto top = std::make_shared<const CheckedDirectory>(CheckedDirectory::openTop(directories_.image));
    walkHeld(top, 0, FileSystemIdentity::current(), [&](const Held& parent, const std::string& name, const struct stat& st) {
        if (S_ISLNK(st.st_mode)) {
            links.push_back({parent, name});
        } else if (S_ISDIR(st.st_mode)) {
            // The access date is the one read before the walk descends:
            // listing a directory can itself move its access time
            // (relatime), which would make every image look just used.
            auto dir = openChildDirectory(*parent, name);
            if (dir && isBundle(*dir)) candidates.push_back({{parent, name}, st.st_atim});
        }
        return true;
    });

    uint64_t images = removeImages(requiredSpace, candidates);
    pruneSymbolicLinks(links);
    pruneEmptyDirs({directories_.tmp, directories_.image});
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
        std::optional<CheckedDirectory> dir = openChildDirectory(*candidate.entry.parent, candidate.entry.name);
        std::optional<FileDescriptor> held;
        if (!dir || !(held = holdUnused(*dir))) continue;
        uint64_t size = SpaceReadings::allocatedSize(candidate.entry.path());
        // The directory held unused, not whatever bears its name by now.
        candidate.entry.parent->removeHeld(candidate.entry.name, *dir);
        reclaimed += size;
    }
    return reclaimed;
}

uint64_t ImageCacheManager::removeTemporaryFiles() const {
    struct Staging {
        HeldEntry entry;
        std::shared_ptr<const CheckedDirectory> dir;
        std::vector<std::string> lockFiles;
        struct stat st;
    };
    std::vector<Staging> stagings;

    const FileSystemIdentity caller = FileSystemIdentity::current();
    auto top = std::make_shared<const CheckedDirectory>(CheckedDirectory::openTop(directories_.tmp));
    walkHeld(top, 0, caller, [&](const Held& parent, const std::string& name, const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) return false;
        auto opened = openChildDirectory(*parent, name);
        if (!opened) return false;
        auto dir = std::make_shared<const CheckedDirectory>(std::move(*opened));
        std::vector<std::string> kept;
        for (const char* file : {"image.aar", "disk.img"}) {
            auto child = dir->status(file);
            if (child && !S_ISDIR(child->st_mode)) kept.push_back(file);
        }
        if (kept.empty()) return true;
        // Removed under the side of the directory opened, not of the name.
        struct stat dirStatus {};
        if (::fstat(dir->fd(), &dirStatus) != 0) return false;
        stagings.push_back({{parent, name}, dir, kept, dirStatus});
        return false;
    });

    uint64_t total = 0;
    for (const auto& staging : stagings) {
        ActingAs side(sideOf(staging.st, caller));
        // In use by a running pull (its file's lock) or import (the
        // directory's), in this or another process: every lock either may
        // hold is taken on what was walked, whatever the name says, as the
        // machine user may rename a running pull's staging to any name.
        if (!tryLock(staging.dir->fd())) continue;
        std::vector<FileDescriptor> lockFiles;
        bool inUse = false;
        for (const auto& file : staging.lockFiles) {
            FileDescriptor lockFile = openBundleFileAt(staging.dir->fd(), file, O_RDONLY);
            if (!lockFile || !tryLock(lockFile.get())) {
                inUse = true;
                break;
            }
            lockFiles.push_back(std::move(lockFile));
        }
        if (inUse) continue;
        uint64_t size = SpaceReadings::allocatedSize(staging.entry.path());
        staging.entry.parent->removeHeld(staging.entry.name, *staging.dir);
        total += size;
    }
    return total;
}

void ImageCacheManager::pruneSymbolicLinks(const std::vector<HeldEntry>& links) const {
    for (const auto& link : links) {
        // Followed for the test only: a link that leads nowhere goes.
        struct stat st {};
        if (::fstatat(link.parent->fd(), link.name.c_str(), &st, 0) == 0 || errno != ENOENT) continue;
        auto now = link.parent->status(link.name);
        if (now && S_ISLNK(now->st_mode)) link.parent->unlink(link.name);
    }
}

void ImageCacheManager::pruneEmptyDirs(const std::vector<fs::path>& roots) const {
    const FileSystemIdentity caller = FileSystemIdentity::current();
    std::function<void(const CheckedDirectory&, int)> prune = [&](const CheckedDirectory& directory, int depth) {
        if (depth > 32) return;
        for (const auto& name : directory.names()) {
            auto st = directory.status(name);
            if (!st || !S_ISDIR(st->st_mode)) continue;
            // Entered and emptied under its side; removed from its parent
            // under the parent's, as this loop runs.
            bool empty = false;
            std::optional<FileDescriptor> held;
            {
                ActingAs side(sideOf(*st, caller));
                std::optional<CheckedDirectory> sub = openChildDirectory(directory, name);
                struct stat opened {};
                if (!sub || ::fstat(sub->fd(), &opened) != 0 || opened.st_uid != st->st_uid) continue;
                // Held by a running call (an import's own directory, a
                // pull's content, empty until its first file comes): neither
                // it nor anything below it is pruned.
                if (!(held = holdUnused(*sub))) continue;
                prune(*sub, depth + 1);
                empty = sub->names().empty();
            }
            if (empty && ::unlinkat(directory.fd(), name.c_str(), AT_REMOVEDIR) != 0 &&
                errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT && errno != ENOTDIR) {
                throwErrno("cannot remove", directory / name);
            }
        }
    };
    for (const auto& root : roots) prune(CheckedDirectory::openTop(root), 0);
}

}  // namespace tesk
