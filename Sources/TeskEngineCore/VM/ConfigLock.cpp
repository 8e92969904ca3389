/*
 * Takes non-blocking locks on a file and ties them to one descriptor owned by a move-only object.
 * Both factories open the file and take the flock; acquire then adds a record lock over the whole
 * file. A failure on the way closes the descriptor before throwing, so no half-locked object
 * exists. Destruction, move assignment and explicit release all end in release(), where fd_ of -1
 * means nothing is held.
 */
#include "TeskEngineCore/VM/ConfigLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

std::string ConfigLockError::errorMessage() const {
    switch (kind_) {
        case Kind::openFailed: return "Failed to open " + path_ + ": " + errnoText(errorNumber_);
        case Kind::alreadyLocked: return "The file " + path_ + " is locked by another process";
        case Kind::lockFailed: return "Failed to lock " + path_ + ": " + errnoText(errorNumber_);
    }
    return {};
}

namespace {
int openForLock(const std::string& path, int flags) {
    // Both kinds of lock belong to the open file description, so a descriptor inherited across
    // exec would keep them alive after this process closes its own.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw ConfigLockError(ConfigLockError::Kind::openFailed, path, errno);
    return fd;
}

void flockOrThrow(int fd, const std::string& path) {
    int rc = retryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (rc != 0) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        throw ConfigLockError(err == EWOULDBLOCK ? ConfigLockError::Kind::alreadyLocked : ConfigLockError::Kind::lockFailed,
                              path, err);
    }
}
}  // namespace

ConfigLock ConfigLock::acquire(const std::filesystem::path& configURL) {
    const std::string path = configURL.string();
    // A write record lock needs a descriptor open for writing; flock alone does not, hence
    // O_RDONLY in holdAuxiliaryStorage.
    int fd = openForLock(path, O_RDWR);
    flockOrThrow(fd, path);
    // Zero-filling matters: open-file-description locks require l_pid to be 0. A length of 0
    // reaches to the end of the file, however far it grows.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        int err = errno;
        ::close(fd);  // also drops the flock
        throw ConfigLockError(err == EAGAIN || err == EACCES ? ConfigLockError::Kind::alreadyLocked
                                                             : ConfigLockError::Kind::lockFailed,
                              path, err);
    }
    return ConfigLock(fd, path);
}

ConfigLock ConfigLock::holdAuxiliaryStorage(const std::filesystem::path& diskAuxURL) {
    const std::string path = diskAuxURL.string();
    int fd = openForLock(path, O_RDONLY);
    flockOrThrow(fd, path);
    return ConfigLock(fd, path);
}

// The source gives up its descriptor, or its destructor would unlock the file under the new owner.
ConfigLock::ConfigLock(ConfigLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
    if (this != &other) {
        // Drops the lock held so far before fd_ is overwritten; its error text is discarded.
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

ConfigLock::~ConfigLock() { release(); }

std::optional<std::string> ConfigLock::release() {
    if (fd_ < 0) return std::nullopt;
    std::optional<std::string> failure;
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    // The first failure is the one reported, and the later steps run regardless.
    if (::flock(fd_, LOCK_UN) != 0) failure = errnoText();
    // holdAuxiliaryStorage takes no record lock; unlocking one that is not
    // held succeeds.
    if (::fcntl(fd_, F_OFD_SETLK, &unlock) != 0 && !failure) failure = errnoText();
    ::close(fd_);
    fd_ = -1;
    return failure;
}

}  // namespace tesk
