#include "TeskEngineCore/Foundation/PrivateSocket.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/NamedPlace.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace {

constexpr size_t maxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr const char* privatePrefix = ".sock-";
constexpr size_t randomLength = 6;
// The socket's name inside its private directory.
constexpr const char* boundName = "s";
// Private names drawn before giving up: a name is taken again only by a
// collision or by someone replacing the fresh directory.
constexpr int maxAttempts = 16;

std::string randomSuffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
    std::string suffix;
    for (size_t i = 0; i < randomLength; ++i) suffix += letters[pick(generator)];
    return suffix;
}

bool isPrivateName(const std::string& name) {
    const std::string prefix = privatePrefix;
    return name.size() == prefix.size() + randomLength && name.compare(0, prefix.size(), prefix) == 0;
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// This user may make entries in the directory, and no other user but root
// may rename or replace them: it is this user's and no one else may write in
// it, or it is sticky.
bool keptByThisUser(int dir, const struct stat& st) {
    if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
    return (st.st_uid == FileSystemIdentity::current().uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) ||
           (st.st_mode & S_ISVTX) != 0;
}

// Where the private directory is made: another user who may write in the
// socket's directory could rename a fresh directory away between its mkdir
// and its open, at every try, so it goes into the directory above when that
// one is kept by this user and on the same file system (the socket is
// renamed from it); else into the socket's directory all the same, where
// such a user can delay a start but never redirect it.
CheckedDirectory holderFor(const CheckedDirectory& socketDirectory) {
    struct stat here {};
    if (::fstat(socketDirectory.fd(), &here) != 0) throwErrno("cannot read " + socketDirectory.path().string());
    if (!keptByThisUser(socketDirectory.fd(), here)) {
        FileDescriptor above(::openat(socketDirectory.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (above && ::fstat(above.get(), &st) == 0 && st.st_dev == here.st_dev && keptByThisUser(above.get(), st)) {
            return CheckedDirectory(std::move(above), (socketDirectory.path() / "..").lexically_normal());
        }
    }
    return socketDirectory.duplicate();
}

// The private directories in `parent` that no live maker holds (each holds
// an flock on its own while it binds) and that hold nothing but the socket
// a maker binds there: left by one that was killed meanwhile.
void removeAbandonedDirectories(const CheckedDirectory& parent) {
    std::vector<std::string> names;
    try {
        names = parent.names();
    } catch (const std::system_error&) {
        return;
    }
    for (const auto& name : names) {
        if (!isPrivateName(name)) continue;
        try {
            CheckedDirectory held = parent.open(name);
            struct stat st {};
            if (::fstat(held.fd(), &st) != 0 || st.st_uid != FileSystemIdentity::current().uid ||
                (st.st_mode & 07777) != 0700) {
                continue;
            }
            if (::flock(held.fd(), LOCK_EX | LOCK_NB) != 0) continue;
            const auto inside = held.names();
            if (inside.size() > 1) continue;
            if (inside.size() == 1) {
                const auto bound = held.status(inside.front());
                if (inside.front() != boundName || !bound || !S_ISSOCK(bound->st_mode)) continue;
                held.unlink(boundName);
            }
            // Its maker may have removed it and another taken the name
            // since it was opened: only the directory that is held goes.
            const auto now = parent.status(name);
            if (now && sameEntry(*now, st)) parent.removeDirectory(name);
        } catch (const std::system_error&) {
            // A link, a file or a directory that changed meanwhile: not one of these.
        }
    }
}

}  // namespace

PrivateSocket::PrivateSocket(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {
    const std::string& text = socketPath_.native();
    if (text.empty()) throwErrno("the socket path is empty", ENOENT);
    if (text.size() > maxSocketPath) throwErrno("the socket path is too long for a socket address", ENAMETOOLONG);
    name_ = socketPath_.filename().string();
    if (name_.empty() || name_ == "." || name_ == "..") throwErrno("the socket path names a directory", EISDIR);
    const std::filesystem::path parentPath =
        socketPath_.parent_path().empty() ? std::filesystem::path(".") : socketPath_.parent_path();
    FileDescriptor fd = NamedPlace::openDirectory(parentPath);
    if (!fd) throwErrno("cannot open " + parentPath.string());
    parent_ = CheckedDirectory(std::move(fd), parentPath);
    holder_ = holderFor(parent_);
}

PrivateSocket::~PrivateSocket() { removePrivateDirectory(); }

PrivateSocket::Leftover PrivateSocket::removeLeftover() const {
    const auto st = parent_.status(name_);
    if (!st) return Leftover::none;
    if (!S_ISSOCK(st->st_mode)) return Leftover::notASocket;
    if (::unlinkat(parent_.fd(), name_.c_str(), 0) != 0 && errno != ENOENT) {
        throwErrno("cannot remove " + socketPath_.string());
    }
    return Leftover::removed;
}

const std::string& PrivateSocket::makeListenPath() {
    removeAbandonedDirectories(holder_);
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        const std::string name = privatePrefix + randomSuffix();
        CheckedDirectory made;
        try {
            // Opened without following a link and checked as this user's:
            // from here on it is reached only through this descriptor.
            made = holder_.makeExclusive(name, 0700);
        } catch (const std::system_error& e) {
            // Taken already, or replaced between the mkdir and the open.
            const int err = e.code().value();
            if (err == EEXIST || err == ELOOP || err == ENOTDIR || err == ENOENT || err == EPERM) continue;
            throw;
        }
        struct stat st {};
        // A sweep of another maker's that holds it removes it: draw again.
        if (::flock(made.fd(), LOCK_EX | LOCK_NB) != 0 || ::fstat(made.fd(), &st) != 0 || st.st_nlink == 0) continue;
        // A narrow umask may have taken the owner's own rights from it.
        if ((st.st_mode & 07777) != 0700 && ::fchmod(made.fd(), 0700) != 0) {
            throwErrno("cannot set the mode of " + (holder_ / name).string());
        }
        privateIdentity_ = Identity{st.st_dev, st.st_ino};
        privateName_ = name;
        listenPath_ = "/proc/self/fd/" + std::to_string(made.fd()) + "/" + boundName;
        private_ = std::move(made);
        return listenPath_;
    }
    throwErrno("cannot make a private directory in " + holder_.path().string(), EEXIST);
}

void PrivateSocket::publish(mode_t mode, const Adjust& adjust) {
    if (::fchmodat(private_.fd(), boundName, mode, 0) != 0) {
        throwErrno("cannot set the mode of the socket for " + socketPath_.string());
    }
    if (adjust) adjust(private_.fd(), boundName);
    struct stat st {};
    if (::fstatat(private_.fd(), boundName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throwErrno("cannot read the socket for " + socketPath_.string());
    }
    if (::renameat(private_.fd(), boundName, parent_.fd(), name_.c_str()) != 0) {
        throwErrno("cannot rename " + (holder_ / privateName_ / boundName).string() + " to " + socketPath_.string());
    }
    published_ = Identity{st.st_dev, st.st_ino};
    removePrivateDirectory();
}

void PrivateSocket::removeIfStillPublished() const noexcept {
    if (!published_) return;
    struct stat st {};
    if (::fstatat(parent_.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        Identity{st.st_dev, st.st_ino} == *published_) {
        ::unlinkat(parent_.fd(), name_.c_str(), 0);
    }
}

void PrivateSocket::removePrivateDirectory() noexcept {
    if (!privateIdentity_) return;
    // The descriptor stays open: the listen path goes through it.
    ::unlinkat(private_.fd(), boundName, 0);
    struct stat st {};
    if (::fstatat(holder_.fd(), privateName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        Identity{st.st_dev, st.st_ino} == *privateIdentity_) {
        ::unlinkat(holder_.fd(), privateName_.c_str(), AT_REMOVEDIR);
    }
    privateIdentity_.reset();
}

}  // namespace tesk
