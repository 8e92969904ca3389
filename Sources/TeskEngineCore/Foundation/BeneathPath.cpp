/*
 * Opens, creates, moves and removes directory entries relative to held descriptors, so that a path
 * swapped by another user cannot redirect an operation. A relative path is first split into
 * checked components; open and openIfPresent then resolve them in one kernel call or by walking,
 * while make and makeOwned walk and create step by step. Each success yields a CheckedDirectory,
 * whose descriptor later calls act on and whose path serves error messages. Tree removal and
 * hand-over recurse by descriptor with bounded depth, and operations that can lose a race retry a
 * bounded number of times or compare device and inode.
 */
#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// Process-wide and read by each resolve; atomic so that a test can switch it while other threads
// resolve paths.
std::atomic<bool> walkOnly{false};

// Trees in the store are a few levels deep; a deeper one is refused rather
// than exhausting descriptors.
constexpr int kMaxDepth = 64;
// How often an entry that keeps changing under a removal is tried again.
constexpr int kMaxAttempts = 16;

// O_NOFOLLOW guards just the last component of a name, so whatever is opened with these flags must
// be a single component, as components and checkName ensure.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A slash would let one call pass through several directories, with links followed in all but the
// last; ".." would climb out.
bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void checkName(const fs::path& base, const std::string& name) {
    if (!validName(name)) throwErrno("invalid entry name", base / name, EINVAL);
}

// The components of a relative path; EXDEV for one that climbs or is absolute.
std::vector<std::string> components(const fs::path& base, const fs::path& relative) {
    // Tested before the split because joining or walking an absolute path would leave the
    // directory altogether.
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
        throwErrno("not below the directory", base / relative, EXDEV);
    }
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        // Refused even where it would stay inside: "a/../b" fails, since "a" may be replaced by a
        // link and ".." would then lead elsewhere.
        if (text == "..") throwErrno("not below the directory", base / relative, EXDEV);
        parts.push_back(text);
    }
    return parts;
}

// One component from its parent, never a link: ENOTDIR from O_NOFOLLOW on
// a link becomes ELOOP.
int openComponent(int parent, const std::string& name) {
    int fd = ::openat(parent, name.c_str(), kDirectoryFlags);
    if (fd >= 0 || errno != ENOTDIR) return fd;
    // The second look serves only the error code: it tells a link from another non-directory. Both
    // branches set errno again because fstatat may have overwritten it.
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
    } else {
        errno = ENOTDIR;
    }
    return -1;
}

// Starts from a duplicate so that closing each parent on the way never closes the caller's
// descriptor. The next component is opened before its parent is released, and on failure errno is
// the one openComponent left.
int walk(int top, const std::vector<std::string>& parts) {
    FileDescriptor current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (!current) return -1;
    for (const auto& part : parts) {
        FileDescriptor next(openComponent(current.get(), part));
        if (!next) return -1;
        current = std::move(next);
    }
    return current.release();
}

// -1 with errno ENOSYS where the kernel has no openat2.
int kernelResolve(int top, const std::string& relative) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // RESOLVE_NO_SYMLINKS covers each component, the last included, which is why the open flags
    // carry no O_NOFOLLOW here.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        long fd = ::syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // A rename somewhere in the tree while resolving: try again.
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
    // Also set when the last attempt ended with EINTR, because resolve takes EAGAIN as the signal
    // to fall back to the walk.
    errno = EAGAIN;
    return -1;
}

int resolve(int top, const std::vector<std::string>& parts) {
    // An empty path, such as "" or ".", means the directory itself; openat2 would reject an empty
    // string with ENOENT.
    if (parts.empty()) return ::fcntl(top, F_DUPFD_CLOEXEC, 0);
    if (!walkOnly.load()) {
        std::string joined;
        // Rebuilt from the checked components, so "a/./b" reaches the kernel as "a/b", just what
        // the walk would open.
        for (const auto& part : parts) {
            if (!joined.empty()) joined += '/';
            joined += part;
        }
        int fd = kernelResolve(top, joined);
        if (fd >= 0) return fd;
        // Other errors, such as ENOENT or ELOOP, are real answers about the path and are returned
        // without a second try.
        if (errno != ENOSYS && errno != EAGAIN && errno != EPERM) return -1;
        // Without openat2 (or refused by a sandbox, or racing): walk.
    }
    return walk(top, parts);
}

// After a failed resolve: the component the walk stops at and why, so that
// the message names the link (or missing entry) itself.
[[noreturn]] void throwResolveFailure(int top, const fs::path& base, const std::vector<std::string>& parts, int err) {
    // Walks again purely for the message. If "a/b/c" fails at "b", the path shown ends in "a/b".
    // If the tree has changed and the walk now succeeds, the first error is reported with the full
    // path.
    FileDescriptor current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    fs::path walked = base;
    for (const auto& part : parts) {
        walked /= part;
        if (!current) break;
        FileDescriptor next(openComponent(current.get(), part));
        if (!next) throwErrno("cannot open directory", walked, errno);
        current = std::move(next);
    }
    throwErrno("cannot open directory", walked, err);
}

// O_PATH gets hold of a link, device or FIFO without reading or activating it. The descriptor
// stays tied to that inode even if the name is changed afterwards.
FileDescriptor openPath(int dirFd, const std::string& name) {
    return FileDescriptor(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

void handOverEntry(int dirFd, const std::string& name, const fs::path& path, const Owner& owner, int depth);

// The depth counts from the entry handed over, which is 0: a directory at depth 64 is still
// entered, one at 65 fails with ELOOP. A failure part way leaves the entries already changed with
// their new owner.
void handOverDirectory(int fd, const fs::path& path, const Owner& owner, int depth) {
    if (depth > kMaxDepth) throwErrno("cannot hand over", path, ELOOP);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwErrno("cannot hand over", path);
    // A directory of another user keeps its owner, but its contents are still visited, since they
    // may hold entries of the calling user.
    if (st.st_uid == ::geteuid() && (st.st_uid != owner.uid || st.st_gid != owner.gid)) {
        if (::fchown(fd, owner.uid, owner.gid) != 0) throwErrno("cannot hand over", path);
    }
    // CheckedDirectory owns its descriptor, so it gets a duplicate; fd stays with the caller and
    // is still needed for the children.
    CheckedDirectory dir(FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), path);
    if (!dir) throwErrno("cannot hand over", path);
    for (const auto& child : dir.names()) handOverEntry(fd, child, path / child, owner, depth + 1);
}

// Tries the entry as a directory first and otherwise takes hold of the inode. Checks and ownership
// changes both go through descriptors, so a renamed or replaced name cannot turn them to something
// else. An entry that vanished meanwhile is skipped.
void handOverEntry(int dirFd, const std::string& name, const fs::path& path, const Owner& owner, int depth) {
    FileDescriptor directory(::openat(dirFd, name.c_str(), kDirectoryFlags));
    if (directory) {
        handOverDirectory(directory.get(), path, owner, depth);
        return;
    }
    if (errno == ENOENT) return;
    // Whatever it is now (a link, a file), it is judged on the inode held.
    FileDescriptor held = openPath(dirFd, name);
    if (!held) {
        if (errno == ENOENT) return;
        throwErrno("cannot hand over", path);
    }
    struct stat st {};
    if (::fstat(held.get(), &st) != 0) throwErrno("cannot hand over", path);
    // Entries that already have the wanted owner and group return early too, so a repeated
    // hand-over changes nothing.
    if (st.st_uid != ::geteuid() || (st.st_uid == owner.uid && st.st_gid == owner.gid)) return;
    if (S_ISREG(st.st_mode)) {
        // Another name of the file may lie outside the tree.
        if (st.st_nlink != 1) return;
    } else if (!S_ISLNK(st.st_mode)) {
        // Sockets, FIFOs and devices keep their owner.
        return;
    }
    // The empty name with AT_EMPTY_PATH applies the change to the held inode itself, for a link to
    // the link and not its target.
    if (::fchownat(held.get(), "", owner.uid, owner.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        throwErrno("cannot hand over", path);
    }
    // A link made between the check and the change: give the file back.
    struct stat after {};
    // The count is read again because a second name could be added after the first check; a count
    // other than 1 restores the previous uid and gid.
    if (S_ISREG(st.st_mode) && ::fstat(held.get(), &after) == 0 && after.st_nlink != 1) {
        (void)::fchownat(held.get(), "", st.st_uid, st.st_gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    }
}

void removeContentsOf(int fd, const fs::path& path, int depth);

// True when removed, false when absent.
bool removeEntry(int dirFd, const std::string& name, const fs::path& path, int depth) {
    // The limit applies to files as well as directories: the entry named by removeTree has depth
    // 0, and one at depth 65 is refused. Whatever was removed before that stays removed.
    if (depth > kMaxDepth) throwErrno("cannot remove", path, ELOOP);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        FileDescriptor child(::openat(dirFd, name.c_str(), kDirectoryFlags));
        if (child) {
            // The contents go through the held descriptor, but the rmdir goes by name. If the name
            // was exchanged meanwhile, rmdir can take only an empty directory, and a full one
            // leads to another attempt.
            removeContentsOf(child.get(), path, depth + 1);
            child.reset();
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return true;
            // Someone else removed the name after it was opened here, so the entry existed and
            // counts as removed.
            if (errno == ENOENT) return true;
            // Filled again, or swapped for a link or file meanwhile.
            if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) continue;
            throwErrno("cannot remove", path);
        }
        if (errno == ENOENT) return false;
        if (errno != ELOOP && errno != ENOTDIR) throwErrno("cannot remove", path);
        // A link or a file: the name goes, never what a link names.
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) return true;
        if (errno == ENOENT) return true;
        if (errno == EISDIR || errno == EPERM) continue;  // a directory again
        throwErrno("cannot remove", path);
    }
    // Reached when the entry changed or was refilled in each of the 16 attempts.
    throwErrno("cannot remove", path, ENOTEMPTY);
}

// The names are listed once, before the first removal. Entries added later are not seen in this
// pass; removeEntry notices them when rmdir reports ENOTEMPTY and runs another.
void removeContentsOf(int fd, const fs::path& path, int depth) {
    CheckedDirectory dir(FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), path);
    if (!dir) throwErrno("cannot remove", path);
    // The result is dropped because a child that is already gone is as good as removed.
    for (const auto& child : dir.names()) removeEntry(fd, child, path / child, depth);
}

}  // namespace

// Affects resolve alone; make and makeOwned walk component by component whatever the setting.
void setBeneathWalkOnlyForTesting(bool value) { walkOnly.store(value); }

CheckedDirectory::CheckedDirectory(FileDescriptor fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

CheckedDirectory CheckedDirectory::openTop(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throwErrno("cannot open directory", path);
    return CheckedDirectory(std::move(fd), path);
}

// ENOENT also comes from a link at the top whose target does not exist, so that case gives nullopt
// as well. Other failures, such as a file in its place, throw.
std::optional<CheckedDirectory> CheckedDirectory::openTopIfPresent(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throwErrno("cannot open directory", path);
    }
    return CheckedDirectory(std::move(fd), path);
}

// The duplicate shares the read position of the original, which is why names() opens the directory
// anew.
CheckedDirectory CheckedDirectory::duplicate() const {
    FileDescriptor fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) throwErrno("cannot open directory", path_);
    return CheckedDirectory(std::move(fd), path_);
}

// The path is split first, so an invalid one throws EXDEV before anything is opened. The display
// path keeps the caller's spelling, "." components included.
CheckedDirectory CheckedDirectory::open(const fs::path& relative) const {
    const auto parts = components(path_, relative);
    FileDescriptor fd(resolve(fd_.get(), parts));
    if (!fd) throwResolveFailure(fd_.get(), path_, parts, errno);
    return CheckedDirectory(std::move(fd), path_ / relative);
}

std::optional<CheckedDirectory> CheckedDirectory::openIfPresent(const fs::path& relative) const {
    const auto parts = components(path_, relative);
    FileDescriptor fd(resolve(fd_.get(), parts));
    if (!fd) {
        // Any component may be the one that does not exist, not just the last: "a/b" gives nullopt
        // without "a" too.
        if (errno == ENOENT) return std::nullopt;
        throwResolveFailure(fd_.get(), path_, parts, errno);
    }
    return CheckedDirectory(std::move(fd), path_ / relative);
}

// Opens each component before trying to create it, so existing directories are kept with their
// mode and owner. With "a/b" where "a" exists, just "b" is created and handed over. An empty
// relative path returns this directory again.
CheckedDirectory CheckedDirectory::make(const fs::path& relative, mode_t mode, const std::optional<Owner>& owner) const {
    FileDescriptor current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) throwErrno("cannot open directory", path_);
    fs::path walked = path_;
    for (const auto& part : components(path_, relative)) {
        walked /= part;
        bool made = false;
        FileDescriptor next(openComponent(current.get(), part));
        if (!next && errno == ENOENT) {
            if (::mkdirat(current.get(), part.c_str(), mode) == 0) {
                // EEXIST means another process created it between the open and the mkdir. It is
                // used, but made stays false, so its ownership is left alone.
                made = true;
            } else if (errno != EEXIST) {
                throwErrno("cannot create directory", walked);
            }
            next.reset(openComponent(current.get(), part));
        }
        if (!next) throwErrno("cannot open directory", walked);
        if (made && owner) {
            // Only when it is still the one made here (not swapped meanwhile).
            struct stat st {};
            if (::fstat(next.get(), &st) == 0 && st.st_uid == FileSystemIdentity::current().uid &&
                ::fchown(next.get(), owner->uid, owner->gid) != 0) {
                throwErrno("cannot hand over", walked);
            }
        }
        current = std::move(next);
    }
    return CheckedDirectory(std::move(current), walked);
}

// Walks like make but accepts a component only when its owner matches. Anything else found there,
// a whole tree included, is deleted, so the path must be one whose foreign contents may be lost.
CheckedDirectory CheckedDirectory::makeOwned(const fs::path& relative, uid_t owner, mode_t mode,
                                             mode_t lastMode) const {
    FileDescriptor current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) throwErrno("cannot open directory", path_);
    fs::path walked = path_;
    const auto parts = components(path_, relative);
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        // For "a/b/c", "a" and "b" get mode and "c" gets lastMode.
        const mode_t wanted = i + 1 == parts.size() ? lastMode : mode;
        const fs::path above = walked;
        walked /= part;
        FileDescriptor next;
        struct stat st {};
        // Two rounds: a foreign component is removed once and made again.
        for (int round = 0; round < 2 && !next; ++round) {
            next.reset(openComponent(current.get(), part));
            if (!next && errno == ENOENT) {
                if (::mkdirat(current.get(), part.c_str(), wanted) != 0 && errno != EEXIST) {
                    throwErrno("cannot create directory", walked);
                }
                next.reset(openComponent(current.get(), part));
            }
            // ELOOP and ENOTDIR pass through to the removal below; any other failure, including
            // ENOENT after the mkdir, ends the call.
            if (!next && errno != ELOOP && errno != ENOTDIR) throwErrno("cannot open directory", walked);
            // A link or a file in its place is another's as well.
            if (next && ::fstat(next.get(), &st) != 0) throwErrno("cannot open directory", walked);
            if (next && st.st_uid == owner) break;
            // Clearing next keeps the loop going: the first round removes the foreign entry, the
            // second creates it again. If the second also ends with a foreign one, next stays
            // empty and EPERM follows.
            next.reset();
            if (round == 0) {
                CheckedDirectory(FileDescriptor(::fcntl(current.get(), F_DUPFD_CLOEXEC, 0)), above).removeTree(part);
            }
        }
        if (!next) throwErrno("cannot open directory", walked, EPERM);
        // mkdirat's mode is cut by the umask and an existing component may have any mode. With a
        // umask of 077 a wanted 0755 is created as 0700 and corrected here through the descriptor.
        if ((st.st_mode & 07777) != wanted && ::fchmod(next.get(), wanted) != 0) {
            throwErrno("cannot set the mode of", walked);
        }
        current = std::move(next);
    }
    return CheckedDirectory(std::move(current), walked);
}

CheckedDirectory CheckedDirectory::makeExclusive(const std::string& name, mode_t mode) const {
    checkName(path_, name);
    // mkdirat fails with EEXIST for whatever holds the name, even a dangling link, so success
    // means that this call created the directory.
    if (::mkdirat(fd_.get(), name.c_str(), mode) != 0) throwErrno("cannot create directory", path_ / name);
    FileDescriptor fd(openComponent(fd_.get(), name));
    struct stat st {};
    if (!fd) throwErrno("cannot open directory", path_ / name);
    if (::fstat(fd.get(), &st) != 0) throwErrno("cannot open directory", path_ / name);
    // Swapped between the mkdir and the open: not ours.
    if (st.st_uid != FileSystemIdentity::current().uid) throwErrno("cannot open directory", path_ / name, EPERM);
    return CheckedDirectory(std::move(fd), path_ / name);
}

// A link is described itself and not followed. The answer is a snapshot: the name may mean
// something else by the next call.
std::optional<struct stat> CheckedDirectory::status(const std::string& name) const {
    checkName(path_, name);
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    throwErrno("cannot read", path_ / name);
}

std::vector<std::string> CheckedDirectory::names() const {
    // Opening "." gives a read position of its own. A duplicate would share it, and a second
    // listing would start where the first one ended.
    int listFd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) throwErrno("cannot list directory", path_);
    DIR* list = ::fdopendir(listFd);
    if (list == nullptr) {
        // Saved before close, which may change errno. On success the stream owns listFd, and
        // closedir closes it.
        int err = errno;
        ::close(listFd);
        throwErrno("cannot list directory", path_, err);
    }
    std::vector<std::string> result;
    errno = 0;
    while (auto* entry = ::readdir(list)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") result.push_back(std::move(name));
        // readdir returns null both at the end and on failure. Clearing errno before each call
        // lets the check after the loop tell the two apart.
        errno = 0;
    }
    int err = errno;
    ::closedir(list);
    if (err != 0) throwErrno("cannot list directory", path_, err);
    return result;
}

std::string CheckedDirectory::readLink(const std::string& name) const {
    checkName(path_, name);
    char buffer[PATH_MAX];
    ssize_t n = ::readlinkat(fd_.get(), name.c_str(), buffer, sizeof buffer);
    if (n < 0) throwErrno("cannot read link", path_ / name);
    // readlinkat cuts a long target without an error, so a full buffer may hold just a part of it.
    // With a PATH_MAX of 4096, a target of 4095 bytes is returned and one of 4096 refused.
    if (n >= static_cast<ssize_t>(sizeof buffer)) throwErrno("cannot read link", path_ / name, ENAMETOOLONG);
    return std::string(buffer, static_cast<size_t>(n));
}

void CheckedDirectory::rename(const std::string& name, const CheckedDirectory& to, const std::string& toName,
                              unsigned flags) const {
    // Both names are checked before the move, so an invalid one fails with nothing changed. A
    // failed move is reported under the source name alone.
    checkName(path_, name);
    checkName(to.path(), toName);
    if (::renameat2(fd_.get(), name.c_str(), to.fd(), toName.c_str(), flags) != 0) {
        throwErrno("cannot move", path_ / name);
    }
}

namespace {

// Inode numbers repeat across file systems, so the device must match too. An entry that is absent
// matches nothing.
bool sameEntry(const std::optional<struct stat>& now, const struct stat& was) {
    return now && now->st_dev == was.st_dev && now->st_ino == was.st_ino;
}

}  // namespace

// Say `name` holds N and `toName` holds the checked C. After the exchange `name` holds C: true. If
// X had replaced C, `name` holds X, and the second exchange returns N to `name` and X to `toName`:
// false.
bool CheckedDirectory::exchangeIfHolding(const std::string& name, const CheckedDirectory& to,
                                         const std::string& toName, const CheckedDirectory& checked,
                                         const std::string& spare,
                                         const std::function<void()>& exchanged) const {
    checkName(path_, name);
    checkName(to.path(), toName);
    checkName(to.path(), spare);
    struct stat expected {};
    if (::fstat(checked.fd(), &expected) != 0) throwErrno("cannot move", path_ / name);
    // Taken before the exchange, as it is the only record of what `name` held and decides below
    // whether the way back worked.
    const auto mine = status(name);
    if (!mine) throwErrno("cannot move", path_ / name, ENOENT);
    rename(name, to, toName, RENAME_EXCHANGE);
    if (exchanged) exchanged();
    if (sameEntry(status(name), expected)) return true;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        if (::renameat2(fd_.get(), name.c_str(), to.fd(), toName.c_str(), RENAME_EXCHANGE) == 0) {
            if (sameEntry(status(name), *mine)) return false;
            // Changed again in between: what came back is not ours either.
            continue;
        }
        if (errno != ENOENT) break;
        // Emptied meanwhile: what came out goes back alone.
        if (::renameat2(fd_.get(), name.c_str(), to.fd(), toName.c_str(), RENAME_NOREPLACE) == 0) return false;
        if (errno != EEXIST && errno != ENOTEMPTY) break;
    }
    // Throws when `spare` is already taken, and the unchecked entry then still lies at `name`.
    rename(name, to, spare, RENAME_NOREPLACE);
    return false;
}

// An existing entry is not replaced; the call fails with EEXIST.
void CheckedDirectory::makeLink(const std::string& target, const std::string& name) const {
    checkName(path_, name);
    if (::symlinkat(target.c_str(), fd_.get(), name.c_str()) != 0) throwErrno("cannot create link", path_ / name);
}

void CheckedDirectory::unlink(const std::string& name) const {
    checkName(path_, name);
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) throwErrno("cannot remove", path_ / name);
}

void CheckedDirectory::removeDirectory(const std::string& name) const {
    checkName(path_, name);
    if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0) throwErrno("cannot remove", path_ / name);
}

bool CheckedDirectory::removeTree(const std::string& name) const {
    checkName(path_, name);
    return removeEntry(fd_.get(), name, path_ / name, 0);
}

// The contents of `held` are removed before the name is compared, so even a false result leaves
// `held` emptied, wherever it was moved.
bool CheckedDirectory::removeHeld(const std::string& name, const CheckedDirectory& held) const {
    checkName(path_, name);
    struct stat own {};
    if (::fstat(held.fd(), &own) != 0) throwErrno("cannot remove", path_ / name);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        held.removeContents();
        const auto now = status(name);
        // The open descriptor keeps the inode number from being reused, so equal numbers mean the
        // same directory.
        if (!now || now->st_dev != own.st_dev || now->st_ino != own.st_ino) return false;
        // A swap between the look and the rmdir can only lead it to an
        // empty directory: rmdir removes nothing that holds anything.
        if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) == 0) return true;
        // The name went away after the look, so this call did not remove it.
        if (errno == ENOENT) return false;
        if (errno != ENOTEMPTY && errno != EEXIST) throwErrno("cannot remove", path_ / name);
    }
    throwErrno("cannot remove", path_ / name, ENOTEMPTY);
}

// A single pass with no retry at this level: entries added to the directory after the listing
// remain.
void CheckedDirectory::removeContents() const { removeContentsOf(fd_.get(), path_, 0); }

void CheckedDirectory::handOver(const std::string& name, const Owner& owner) const {
    checkName(path_, name);
    handOverEntry(fd_.get(), name, path_ / name, owner, 0);
}

void CheckedDirectory::handOverAll(const Owner& owner) const { handOverDirectory(fd_.get(), path_, owner, 0); }

// With top "/srv/data/", the path "/srv/data/a/../b" gives "b". The top itself gives "." and
// "/srv/database" gives "../database"; both throw, since whole components are compared and not the
// leading text.
fs::path relativeBeneath(const fs::path& top, const fs::path& path) {
    std::error_code ec;
    auto normal = [&ec](const fs::path& p) {
        fs::path out = fs::absolute(p, ec).lexically_normal();
        // "dir/" and "dir" are one directory.
        return out.has_filename() || out == out.root_path() ? out : out.parent_path();
    };
    const fs::path relative = normal(path).lexically_relative(normal(top));
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        throwErrno("not below the directory " + top.string(), path, EXDEV);
    }
    return relative;
}

}  // namespace tesk
