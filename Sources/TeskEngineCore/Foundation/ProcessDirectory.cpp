/*
 * Each operation here builds an ActingAsProcess guard on the stack and then works through a
 * CheckedDirectory, so the system calls run under the process's identity and the thread gets its
 * own back when the guard goes out of scope. Directories opened or made are mostly wrapped as
 * ProcessDirectory again, which keeps later calls on them under the same identity.
 * openIfPresentForCaller and makeExclusiveFor instead hand out a plain CheckedDirectory, on which
 * later calls run as whatever the thread then is. The guard has to come before the first file
 * access in every function, since access rights are checked as that access is made.
 */
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TeskEngineCore/Foundation/NamedPlace.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace fs = std::filesystem;

ProcessDirectory ProcessDirectory::openTop(const fs::path& path) {
    ActingAsProcess self;
    return ProcessDirectory(CheckedDirectory::openTop(path));
}

ProcessDirectory ProcessDirectory::openNamed(const fs::path& named, bool create) {
    ActingAsProcess self;
    // A failure is told through errno, so nothing that could change errno may come between this
    // call and the tests below.
    FileDescriptor fd = NamedPlace::openDirectory(named, create);
    if (fd) return ProcessDirectory(CheckedDirectory(std::move(fd), named));
    // anotherUsersLink is a marker value of NamedPlace and not an error for callers to see, so the
    // exception carries ELOOP in its place.
    if (errno == NamedPlace::anotherUsersLink) throwErrno("refusing a link of another user", named, ELOOP);
    throwErrno(create ? "cannot create directory" : "cannot open directory", named);
}

ProcessDirectory ProcessDirectory::duplicate() const {
    ActingAsProcess self;
    return ProcessDirectory(dir_.duplicate());
}

ProcessDirectory ProcessDirectory::open(const fs::path& relative) const {
    ActingAsProcess self;
    return ProcessDirectory(dir_.open(relative));
}

std::optional<ProcessDirectory> ProcessDirectory::openIfPresent(const fs::path& relative) const {
    ActingAsProcess self;
    auto dir = dir_.openIfPresent(relative);
    if (!dir) return std::nullopt;
    // The directory is moved out of the optional, so the wrapper becomes the owner of what was
    // opened.
    return ProcessDirectory(std::move(*dir));
}

std::optional<CheckedDirectory> ProcessDirectory::openIfPresentForCaller(const fs::path& relative) const {
    ActingAsProcess self;
    return dir_.openIfPresent(relative);
}

ProcessDirectory ProcessDirectory::make(const fs::path& relative, mode_t mode) const {
    ActingAsProcess self;
    return ProcessDirectory(dir_.make(relative, mode));
}

ProcessDirectory ProcessDirectory::makeOwned(const fs::path& relative, mode_t mode, mode_t lastMode) const {
    ActingAsProcess self;
    // The owner asked for is the process's uid, not that of the identity the calling thread worked
    // under before the guard.
    return ProcessDirectory(dir_.makeOwned(relative, FileSystemIdentity::process().uid, mode, lastMode));
}

ProcessDirectory ProcessDirectory::makeExclusive(const std::string& name, mode_t mode) const {
    ActingAsProcess self;
    return ProcessDirectory(dir_.makeExclusive(name, mode));
}

CheckedDirectory ProcessDirectory::makeExclusiveFor(const std::string& name, const FileSystemIdentity& identity,
                                                    mode_t mode) const {
    ActingAsProcess self;
    CheckedDirectory made = dir_.makeExclusive(name, mode);
    // The hand-over goes through the descriptor, so it reaches the directory just made even if its
    // name has since been given to something else. It is skipped when the identity's uid is
    // already the effective one: with an effective uid of 0, an identity of 1000 is handed the
    // directory and an identity of 0 is not.
    if (identity.uid != ::geteuid() && ::fchown(made.fd(), identity.uid, identity.gid) != 0) {
        throwErrno("cannot hand over", dir_ / name);
    }
    return made;
}

std::optional<struct stat> ProcessDirectory::status(const std::string& name) const {
    ActingAsProcess self;
    return dir_.status(name);
}

std::vector<std::string> ProcessDirectory::names() const {
    ActingAsProcess self;
    return dir_.names();
}

FileDescriptor ProcessDirectory::openEntry(const std::string& name, int flags, mode_t mode) const {
    ActingAsProcess self;
    // O_NOFOLLOW guards the last component only, so name should be a single entry and not a path.
    // The mode counts only when flags make a file. Callers read errno after the guard has ended,
    // so ending it must leave errno as openat set it.
    return FileDescriptor(::openat(dir_.fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

FileDescriptor ProcessDirectory::openFile(const std::string& name, int flags, mode_t mode) const {
    ActingAsProcess self;
    return openBundleFileAt(dir_.fd(), name, flags, mode);
}

void ProcessDirectory::setMode(mode_t mode) const {
    ActingAsProcess self;
    // Working on the descriptor changes the directory that was opened, wherever it has been moved
    // since; the path serves only the error message.
    if (::fchmod(dir_.fd(), mode) != 0) throwErrno("cannot set the mode of", dir_.path());
}

void ProcessDirectory::rename(const std::string& name, const ProcessDirectory& to, const std::string& toName,
                              unsigned flags) const {
    ActingAsProcess self;
    // One guard covers both ends of the rename, so the inner directory of the target is used
    // directly.
    dir_.rename(name, to.dir_, toName, flags);
}

void ProcessDirectory::rename(const std::string& name, const CheckedDirectory& to, const std::string& toName,
                              unsigned flags) const {
    ActingAsProcess self;
    dir_.rename(name, to, toName, flags);
}

bool ProcessDirectory::exchangeIfHolding(const std::string& name, const CheckedDirectory& to, const std::string& toName,
                                         const CheckedDirectory& checked, const std::string& spare,
                                         const std::function<void()>& exchanged) const {
    ActingAsProcess self;
    // The guard spans the whole call, so exchanged also runs as the process when it is called from
    // within it.
    return dir_.exchangeIfHolding(name, to, toName, checked, spare, exchanged);
}

void ProcessDirectory::unlink(const std::string& name) const {
    ActingAsProcess self;
    dir_.unlink(name);
}

void ProcessDirectory::unlinkQuietly(const std::string& name) const noexcept {
    try {
        // The guard is built inside the try because switching identity can throw, and an exception
        // leaving a noexcept function would end the program.
        ActingAsProcess self;
        (void)::unlinkat(dir_.fd(), name.c_str(), 0);
    } catch (...) {
        // The identity could not be switched: nothing was removed.
    }
}

bool ProcessDirectory::removeTree(const std::string& name) const {
    ActingAsProcess self;
    return dir_.removeTree(name);
}

bool ProcessDirectory::removeHeld(const std::string& name, const ProcessDirectory& held) const {
    ActingAsProcess self;
    return dir_.removeHeld(name, held.dir_);
}

void ProcessDirectory::removeContents() const {
    ActingAsProcess self;
    dir_.removeContents();
}

std::optional<ProcessDirectory> ProcessDirectory::openTopIfPresent(const fs::path& path) {
    ActingAsProcess self;
    auto dir = CheckedDirectory::openTopIfPresent(path);
    if (!dir) return std::nullopt;
    return ProcessDirectory(std::move(*dir));
}

ProcessDirectory ProcessDirectory::makeOwnedIn(const CheckedDirectory& parent, const fs::path& relative, mode_t mode,
                                               mode_t lastMode) {
    ActingAsProcess self;
    // The parent is a plain CheckedDirectory, yet the guard makes this call on it run as the
    // process; only the result is bound to that identity for later calls.
    return ProcessDirectory(parent.makeOwned(relative, FileSystemIdentity::process().uid, mode, lastMode));
}

std::optional<ProcessDirectory> ProcessDirectory::openIfPresentIn(const CheckedDirectory& parent,
                                                                  const std::string& name) {
    ActingAsProcess self;
    auto dir = parent.openIfPresent(name);
    if (!dir) return std::nullopt;
    return ProcessDirectory(std::move(*dir));
}

void ProcessDirectory::removeDirectory(const std::string& name) const {
    ActingAsProcess self;
    dir_.removeDirectory(name);
}

}  // namespace tesk
