#pragma once

// The space check of image operations, with eviction of leftover staging
// directories and least recently used images, serialised across processes
// by the lock file ".cache.lock" in the image directory.
// Identity: by owner; the eviction enters and removes each directory it meets
// as that directory's owner (the process's, or the calling thread's).

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/StoreDirectories.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class CacheLockError : public TeskEngineError {
public:
    enum class Kind { couldNotAcquireLock, failedChown, failedGetpwnam };
    static CacheLockError couldNotAcquireLock(std::optional<std::string> reason) {
        return {Kind::couldNotAcquireLock, std::move(reason)};
    }
    static CacheLockError failedChown(std::string path) { return {Kind::failedChown, std::move(path)}; }
    static CacheLockError failedGetpwnam(std::string path) { return {Kind::failedGetpwnam, std::move(path)}; }

    std::string errorMessage() const override {
        switch (kind) {
            case Kind::couldNotAcquireLock:
                return "Could not acquire lock on cache cleanup" + (detail ? ": " + *detail : std::string());
            case Kind::failedChown:
                return "Failed to set ownership for cache cleanup: " + detail.value_or("");
            case Kind::failedGetpwnam:
                return "Failed to get uid and gid for cache cleanup: " + detail.value_or("");
        }
        return {};
    }

    Kind kind;
    std::optional<std::string> detail;  // reason or path

private:
    CacheLockError(Kind kind, std::optional<std::string> detail) : kind(kind), detail(std::move(detail)) {}
};

class ImageCacheManager {
public:
    // Held while this process removes store files on a thread of its own
    // (a pull's staging set aside), whose space then comes back without
    // evicting anything: a space check that comes up short waits for those
    // running before it evicts.
    class BackgroundRemoval {
    public:
        BackgroundRemoval();
        ~BackgroundRemoval();
        BackgroundRemoval(const BackgroundRemoval&) = delete;
        BackgroundRemoval& operator=(const BackgroundRemoval&) = delete;
    };
    // Waits, at most `limit`, until no BackgroundRemoval is held; whether none is.
    static bool awaitBackgroundRemovals(std::chrono::milliseconds limit);

    // Exclusive lock on the cache lock file, waited for, held while the object lives.
    class Lock {
    public:
        // Opened read-only as the process (LockFile.hpp, the opener of the
        // store's shared lock files); a file it makes is the lock owner's
        // when a root process makes it and one is given, else the calling
        // identity's. Failures name the file.
        Lock(const std::filesystem::path& url, const std::optional<std::string>& owner);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        // Waits until the lock is taken. Once the wait has lasted
        // noticeDelay, says once through the logger that another process
        // holds it, naming the file; raises CancellationError as soon as
        // the token is cancelled.
        void lock(const std::shared_ptr<const CancellationToken>& cancellation = nullptr,
                  const std::shared_ptr<Logger>& logger = nullptr);
        int32_t fileDescriptor() const { return fileDescriptor_; }

        static constexpr std::chrono::seconds noticeDelay{1};

    private:
        std::filesystem::path url_;
        int32_t fileDescriptor_ = -1;
    };

    // The store's directories (the capacity is read from the data
    // directory's volume), the logger and the user a root process hands
    // the cache lock file to; touches no file.
    ImageCacheManager(StoreDirectories directories, std::shared_ptr<Logger> logger,
                      std::optional<std::string> lockOwner = std::nullopt);

    // Available and total bytes of the volume holding the data directory.
    uint64_t capacity() const;
    uint64_t totalCapacity() const;

    // The same manager, whose wait for the cache lock ends when the token
    // is cancelled: for a call that its client may give up.
    ImageCacheManager cancelledBy(std::shared_ptr<const CancellationToken> cancellation) const;

    void ensureAvailableSpaceFor(const EnsureSpaceStrategy& strategy, bool automaticallyCleanCache) const;
    // Bytes reclaimed; takes no lock of its own.
    uint64_t free(uint64_t requiredSpace) const;
    // Bytes reclaimed from unlocked staging directories in the temporary directory.
    uint64_t removeTemporaryFiles() const;

    const StoreDirectories& directories() const { return directories_; }
    const std::filesystem::path& tmpDirURL() const { return directories_.tmp; }
    const std::filesystem::path& imageDirURL() const { return directories_.image; }
    // The machine user the store serves, as it was made with.
    const std::optional<std::string>& lockOwner() const { return lockOwner_; }
    // Its identity, when a root process serves it (FileSystemIdentity::servedUser).
    const std::optional<FileSystemIdentity>& servedUser() const { return servedUser_; }
    const std::filesystem::path& cleanupLockURL() const { return cleanupLockURL_; }

private:
    // An entry reached through descriptors: its parent held open, so that
    // the removal acts there and nowhere a swapped path leads.
    struct HeldEntry {
        std::shared_ptr<const CheckedDirectory> parent;
        std::string name;
        std::filesystem::path path() const { return parent->path() / name; }
    };
    struct EvictionCandidate {
        HeldEntry entry;
        struct timespec accessTime;
    };

    static struct timespec accessTime(const std::filesystem::path& path);
    // Sorts the candidates oldest first, removes until the requirement is met.
    uint64_t removeImages(uint64_t requiredSpace, std::vector<EvictionCandidate>& imageDirs) const;
    void pruneSymbolicLinks(const std::vector<HeldEntry>& links) const;
    void pruneEmptyDirs(const std::vector<std::filesystem::path>& roots) const;

    StoreDirectories directories_;
    std::filesystem::path cleanupLockURL_;
    std::shared_ptr<Logger> logger_;
    std::optional<std::string> lockOwner_;
    std::optional<FileSystemIdentity> servedUser_;
    std::shared_ptr<const CancellationToken> cancellation_;
};

}  // namespace tesk
