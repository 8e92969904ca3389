#include "TeskEngineCore/Image/Registry/PushCache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <random>
#include <string>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

constexpr const char* ownPrefix = "push-";

int openDirectoryAt(int dirFd, const std::string& name) {
    return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Under the cache directory's lock, which keeps a new push's directory from
// being taken for a dead one before its owner has locked it.
void removeDead(const CheckedDirectory& cache) {
    for (const auto& name : cache.names()) {
        if (name.rfind(ownPrefix, 0) != 0) continue;
        FileDescriptor other(openDirectoryAt(cache.fd(), name));
        if (other && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0) {
            try {
                cache.removeTree(name);
            } catch (const fs::filesystem_error&) {
                // Still unlocked and hidden from the listing: the next sweep
                // tries again, and this push works in a directory of its own.
            }
        }
    }
}

}  // namespace

namespace {

// An image pushed by its tag is reached through the tag's link: the link is
// the store's own, so the cache is found where it leads, and from there
// without following another.
CheckedEntry cacheEntry(const fs::path& cacheDir, const fs::path& imageDir) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(cacheDir, ec);
    return ImageUtil::storeEntry(ec ? cacheDir : resolved, {imageDir}, true);
}

}  // namespace

PushCache::PushCache(const fs::path& cacheDir, const fs::path& imageDir) : cacheEntry_(cacheEntry(cacheDir, imageDir)) {
    try {
        cache_ = cacheEntry_.parent.make(cacheEntry_.name);
    } catch (const fs::filesystem_error& error) {
        throwErrno("cannot create cache directory", cacheDir, error.code().value());
    }
    // A lock of its own open file, released at the end of this call; cache_
    // stays open for the removal at the end of the push.
    FileDescriptor locked(openDirectoryAt(cache_.fd(), "."));
    if (!locked) throwErrno("cannot open cache directory", cacheDir);
    if (::flock(locked.get(), LOCK_EX) != 0) throwErrno("cannot lock cache directory", cacheDir);
    removeDead(cache_);
    const std::string ownName =
        ownPrefix + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    ownDir_ = cacheDir / ownName;
    if (::mkdirat(cache_.fd(), ownName.c_str(), 0755) != 0) throwErrno("cannot create push directory", ownDir_);
    lock_.reset(openDirectoryAt(cache_.fd(), ownName));
    if (!lock_ || ::flock(lock_.get(), LOCK_EX) != 0) throwErrno("cannot lock push directory", ownDir_);
    FileDescriptor own(::fcntl(lock_.get(), F_DUPFD_CLOEXEC, 0));
    if (!own) throwErrno("cannot open push directory", ownDir_);
    own_ = CheckedDirectory(std::move(own), ownDir_);
}

PushCache::~PushCache() {
    try {
        cache_.removeTree(ownDir_.filename().string());
        if (cache_.names().empty()) {
            (void)::unlinkat(cacheEntry_.parent.fd(), cacheEntry_.name.c_str(), AT_REMOVEDIR);
        }
    } catch (const std::exception&) {
        // The push's own outcome is the one reported; what stays is unlocked
        // once lock_ closes, and the next push or listing removes it.
    }
}

void PushCache::sweep(const fs::path& cacheDir, const fs::path& imageDir) noexcept {
    try {
        const CheckedEntry entry = ImageUtil::storeEntry(cacheDir, {imageDir});
        auto cache = entry.parent.openIfPresent(entry.name);
        if (!cache) return;
        // A push making its directory right now holds the lock: tried again
        // at the next listing.
        if (::flock(cache->fd(), LOCK_EX | LOCK_NB) != 0) return;
        removeDead(*cache);
        if (cache->names().empty()) (void)::unlinkat(entry.parent.fd(), entry.name.c_str(), AT_REMOVEDIR);
    } catch (const std::exception&) {
        // Tidying only: a listing never fails for it, and a push meets a cache
        // it cannot use in its own constructor.
    }
}

}  // namespace tesk
