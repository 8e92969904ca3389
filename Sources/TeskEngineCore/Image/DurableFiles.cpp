/*
 * Flushes files and directories to the device and turns a failure into an ImageDurabilityError
 * with the path and error number. The flushes run through syncDescriptor, or syncData where
 * fdatasync is enough, and both ask the test hook first. Trees are walked through open
 * descriptors, with the paths kept for messages and the hook, and a directory is flushed after
 * what it contains. makeDirectories flushes a parent as soon as a new entry has been made in it.
 */
#include "TeskEngineCore/Image/DurableFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace fs = std::filesystem;

std::string ImageDurabilityError::errorMessage() const {
    return "Cannot write " + path + " to the disk: " + errnoText(error);
}

namespace DurableFiles {

namespace {

std::mutex hookMutex;
std::function<int(const fs::path&)> failureHook;

int injectedFailure(const fs::path& path) {
    // The hook runs with the mutex held, so it must not call setFailureForTesting() itself.
    std::lock_guard guard(hookMutex);
    return failureHook ? failureHook(path) : 0;
}

void syncDescriptor(int fd, const fs::path& path) {
    if (int injected = injectedFailure(path)) throw ImageDurabilityError(path.string(), injected);
    // Only an interrupted call is repeated; any other error is thrown as it stands.
    if (retryOnInterrupt([&] { return ::fsync(fd); }) != 0) throw ImageDurabilityError(path.string(), errno);
}

}  // namespace

void syncData(int fd, const fs::path& path) {
    if (int injected = injectedFailure(path)) throw ImageDurabilityError(path.string(), injected);
    if (retryOnInterrupt([&] { return ::fdatasync(fd); }) != 0) throw ImageDurabilityError(path.string(), errno);
}

namespace {

// O_NONBLOCK: a FIFO planted in a bundle must not block the open.
FileDescriptor openNoFollow(int dirFd, const char* name, int flags) {
    // O_NOFOLLOW guards the last component alone, so callers pass a single name below a directory
    // they already hold open.
    return FileDescriptor(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | flags));
}

void syncOpenedTree(int dirFd, const fs::path& path) {
    // closedir() closes the descriptor given to fdopendir(), so the listing gets a duplicate;
    // dirFd is still needed for the lookups and the final sync.
    int listFd = ::dup(dirFd);
    DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!list) {
        // Taken before close(), which may change errno.
        int error = errno;
        if (listFd >= 0) ::close(listFd);
        throw ImageDurabilityError(path.string(), error);
    }
    // Names are gathered and the listing closed before going deeper, so a deep tree does not keep
    // a directory stream open at each level.
    std::vector<std::string> names;
    while (auto* entry = ::readdir(list)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(list);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            throw ImageDurabilityError((path / name).string(), errno);
        }
        if (S_ISDIR(st.st_mode)) {
            FileDescriptor child = openNoFollow(dirFd, name.c_str(), O_DIRECTORY);
            if (!child) throw ImageDurabilityError((path / name).string(), errno);
            syncOpenedTree(child.get(), path / name);
        } else if (S_ISREG(st.st_mode)) {
            FileDescriptor file = openNoFollow(dirFd, name.c_str(), 0);
            if (!file) throw ImageDurabilityError((path / name).string(), errno);
            struct stat opened {};
            // The name may have come to mean something else since fstatat(), so the type is
            // checked again on what was really opened. EINVAL stands for both a failed check and a
            // wrong type.
            if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
                throw ImageDurabilityError((path / name).string(), EINVAL);
            }
            syncDescriptor(file.get(), path / name);
        }
    }
    // Last, once everything below has been flushed: an error further down throws before this
    // directory is synced.
    syncDescriptor(dirFd, path);
}

}  // namespace

void syncFile(const fs::path& path) {
    // A bare name such as "disk.img" has an empty parent, which open() would refuse; "." names the
    // same place.
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    FileDescriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw ImageDurabilityError(path.string(), errno);
    FileDescriptor file = openNoFollow(dir.get(), path.filename().c_str(), 0);
    if (!file) throw ImageDurabilityError(path.string(), errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw ImageDurabilityError(path.string(), errno);
    if (!S_ISREG(st.st_mode)) throw ImageDurabilityError(path.string(), EINVAL);
    syncDescriptor(file.get(), path);
}

void syncDirectory(const fs::path& path) {
    FileDescriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw ImageDurabilityError(path.string(), errno);
    syncDescriptor(dir.get(), path);
}

void syncDirectory(const CheckedDirectory& directory) { syncDescriptor(directory.fd(), directory.path()); }

void syncTree(const CheckedDirectory& directory) { syncOpenedTree(directory.fd(), directory.path()); }

void syncEntries(const fs::path& bundleDirectory) {
    syncDirectory(bundleDirectory);
    const fs::path parent = bundleDirectory.parent_path();
    syncDirectory(parent.empty() ? fs::path(".") : parent);
}

CheckedDirectory makeDirectories(const CheckedDirectory& top, const fs::path& relative) {
    // A duplicate, so the loop can replace it at each step while the caller's `top` stays open.
    CheckedDirectory current = top.duplicate();
    for (const auto& part : relative) {
        // A trailing slash gives an empty last part: "a/b/" iterates as "a", "b" and "".
        if (part.empty() || part == ".") continue;
        if (auto next = current.openIfPresent(part)) {
            current = std::move(*next);
            continue;
        }
        // Kept apart from `current`, whose descriptor is still needed to flush the new entry. For
        // "a/b/c" with only "a" present, b is made and a synced, then c is made and b synced; c
        // itself is not synced here.
        CheckedDirectory made = current.make(part);
        syncDescriptor(current.fd(), current.path());
        current = std::move(made);
    }
    return current;
}

void setFailureForTesting(std::function<int(const fs::path&)> failure) {
    std::lock_guard guard(hookMutex);
    failureHook = std::move(failure);
}

}  // namespace DurableFiles

}  // namespace tesk
