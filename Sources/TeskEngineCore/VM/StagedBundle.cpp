#include "TeskEngineCore/VM/StagedBundle.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/LockFile.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

constexpr const char* stagingName = ".staging";
constexpr const char* lockSuffix = ".lock";
// Listable by this user alone; others may only look up a name they know,
// to see that it is taken.
constexpr mode_t stagingMode = 0711;

[[noreturn]] void raise(int err, const std::string& what, const fs::path& path) {
    throwErrno(what + " " + path.string(), err);
}

// The directory's own status, looked at as the process; false with errno set.
bool statusOf(const ProcessDirectory& dir, struct stat& st) {
    return dir.asProcess([&](const CheckedDirectory& opened) { return ::fstat(opened.fd(), &st) == 0; });
}

// The staging directory below the data directory, this user's alone:
// anything else at its name (a link, a file, another user's directory) is
// removed first.
ProcessDirectory openStaging(const ProcessDirectory& data) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::optional<ProcessDirectory> dir;
        bool planted = false;
        try {
            dir = data.openIfPresent(stagingName);
        } catch (const fs::filesystem_error&) {
            // A link or a file planted at the name.
            planted = true;
        }
        if (planted) {
            // Its name only: a directory put back at the name meanwhile
            // (the staging itself, renamed away and back) is never removed.
            data.unlinkQuietly(stagingName);
            continue;
        }
        if (!dir) {
            // Missing when looked at: another maker may make it meanwhile,
            // and that one is no planted entry. Its mode is set below: the
            // umask would take the search bit the machine user needs.
            try {
                dir = data.makeExclusive(stagingName, stagingMode);
            } catch (const fs::filesystem_error& e) {
                if (e.code().value() != EEXIST) throw;
                continue;
            }
        }
        struct stat st {};
        if (!statusOf(*dir, st)) raise(errno, "cannot stat", data / stagingName);
        if (st.st_uid == ::geteuid()) {
            if ((st.st_mode & 07777) != stagingMode) dir->setMode(stagingMode);
            return std::move(*dir);
        }
        // Another user's: removed with its owner's rights alone, so that
        // nothing of the process's that it may hold by now goes with it.
        data.asProcess([&](const CheckedDirectory& opened) {
            ActingAs owner(FileSystemIdentity{st.st_uid, st.st_gid, {}});
            opened.removeTree(stagingName);
        });
    }
    raise(EEXIST, "cannot create", data / stagingName);
}

// The lock file's flock, taken without waiting: an empty descriptor when
// another process holds it. Only the file at the name counts: one that its
// last holder removed meanwhile is tried again.
FileDescriptor tryLock(const ProcessDirectory& staging, const std::string& name) {
    while (true) {
        FileDescriptor fd =
            staging.asProcess([&](const CheckedDirectory& dir) { return openLockFile(dir, name, 0600).fd; });
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) raise(errno, "cannot stat", staging / name);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return FileDescriptor();
            raise(errno, "cannot lock", staging / name);
        }
        auto now = staging.status(name);
        if (now && now->st_dev == held.st_dev && now->st_ino == held.st_ino) return fd;
    }
}

bool hasLockSuffix(const std::string& name) {
    const std::string suffix = lockSuffix;
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes what makers that died left in a staging directory of this user.
void sweep(const ProcessDirectory& staging) {
    struct stat st {};
    if (!statusOf(staging, st) || st.st_uid != ::geteuid()) return;
    std::set<std::string> names;
    for (std::string name : staging.names()) {
        if (hasLockSuffix(name)) name.resize(name.size() - std::char_traits<char>::length(lockSuffix));
        names.insert(name);
    }
    for (const auto& name : names) {
        const std::string lockName = name + lockSuffix;
        FileDescriptor lock;
        try {
            lock = tryLock(staging, lockName);
        } catch (const std::exception&) {
            continue;
        }
        if (!lock) continue;  // its maker lives
        try {
            staging.removeTree(name);
            staging.unlink(lockName);
        } catch (const std::exception&) {
            // Tried again at the next sweep.
        }
    }
}

}  // namespace

fs::path StagedBundle::stagingDirURL(const GlobalConfig& layout) { return layout.dataDirURL / stagingName; }

bool StagedBundle::removeMachine(const GlobalConfig& layout, const std::string& vmName) {
    // The staging directory is the process's own: the move into it and the
    // removal there are done as the process, through the descriptors only.
    const ProcessDirectory data = ProcessDirectory::openTop(layout.dataDirURL);
    if (!data.status(vmName)) return false;
    const ProcessDirectory staging = openStaging(data);
    // Held while the tree goes, so that a sweep leaves it to this call; a
    // call that dies leaves it to the next sweep.
    std::string aside;
    FileDescriptor lock;
    while (!lock) {
        aside = ".removed-" + vmName + "-" + std::to_string(std::random_device{}());
        if (staging.status(aside) || staging.status(aside + lockSuffix)) continue;
        lock = tryLock(staging, aside + lockSuffix);
    }
    try {
        data.rename(vmName, staging, aside, RENAME_NOREPLACE);
    } catch (const fs::filesystem_error& e) {
        staging.unlink(aside + lockSuffix);
        if (e.code().value() == ENOENT) return false;
        throw;
    }
    staging.removeTree(aside);
    staging.unlink(aside + lockSuffix);
    return true;
}

fs::path StagedBundle::descriptorPath(const CheckedDirectory& dir, const std::string& name) {
    // The descriptor's entry is a link of its own kind; "." after it is the
    // directory itself, so that openers that never follow a last link still
    // take it.
    const fs::path path = fs::path("/proc/self/fd") / std::to_string(dir.fd());
    return path / (name.empty() ? std::string(".") : name);
}

bool StagedBundle::isNameTaken(const GlobalConfig& layout, const std::string& vmName) {
    if (!VMUtil::isSingleComponent(vmName)) return false;
    struct stat st {};
    // Any entry takes the name, a link too: the name itself is looked at.
    return ::lstat(MachineStore::bundlePath(layout, vmName).c_str(), &st) == 0 || isBeingMade(layout, vmName);
}

bool StagedBundle::isBeingMade(const GlobalConfig& layout, const std::string& vmName) {
    if (!VMUtil::isSingleComponent(vmName)) return false;
    // A look only, as the process whose staging it is, through the checked
    // directories: a link planted at ".staging" leads nowhere. A lock nobody
    // holds is a maker that died, whose leftovers the next maker sweeps.
    const auto data = ProcessDirectory::openTopIfPresent(layout.dataDirURL);
    if (!data) return false;
    std::optional<ProcessDirectory> staging;
    try {
        staging = data->openIfPresent(stagingName);
    } catch (const fs::filesystem_error&) {
        return false;  // a link or a file: no staging of this server's
    }
    if (!staging) return false;
    const std::string lockName = vmName + lockSuffix;
    FileDescriptor lock = staging->openEntry(lockName, O_RDONLY | O_NONBLOCK);
    if (lock) {
        struct stat st {};
        if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) return false;
        return errno == EWOULDBLOCK;
    }
    // Not ours to open (another user's server): what is there counts.
    return errno == EACCES && staging->status(vmName).has_value();
}

StagedBundle::StagedBundle(const GlobalConfig& layout, const std::string& vmName, const FileSystemIdentity& maker)
    : vmName_(vmName), lockName_(vmName + lockSuffix) {
    if (!VMUtil::isSingleComponent(vmName)) raise(EINVAL, "invalid machine name", vmName);
    // A caller acting as a machine user makes the bundle's files as that
    // user; the staging directory and the locks stay the process's own.
    data_ = ProcessDirectory::openTop(layout.dataDirURL);
    staging_ = openStaging(data_);
    sweep(staging_);
    // Another call's sweep of abandoned names holds a free lock for a moment
    // only; a maker that lives holds it for the whole making.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!(lock_ = tryLock(staging_, lockName_)) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!lock_) throw NameTaken(vmName);
    try {
        // Anything at the name refuses it before the work, not only at the move.
        if (data_.status(vmName)) throw NameTaken(vmName);
        // What a maker of this name that died left behind.
        staging_.removeTree(vmName);
        // The one entry made as the process that the maker's user gets: the
        // bundle's own directory, through its descriptor (kept by the process
        // when the maker is the process).
        bundle_ = staging_.makeExclusiveFor(vmName, maker, 0755);
        // Its owner (whoever the thread works as) sets the mode the umask narrowed.
        if (::fchmod(bundle_.fd(), 0755) != 0) raise(errno, "cannot change the mode of", staging_ / vmName);
    } catch (...) {
        release();
        throw;
    }
    // Names the staging by the descriptor staging_ holds while this lives.
    path_ = staging_.asProcess([&](const CheckedDirectory& dir) { return descriptorPath(dir, vmName); });
}

StagedBundle::~StagedBundle() {
    if (!committed_ && lock_) {
        try {
            staging_.removeTree(vmName_);
        } catch (const std::exception&) {
            // Swept with the lock at the next maker or start.
        }
    }
    release();
}

void StagedBundle::release() {
    if (!lock_) return;
    // Removed while still held, so that no one takes a lock on a file that
    // is about to go.
    try {
        staging_.unlink(lockName_);
    } catch (const std::exception&) {
        // An unheld lock is swept.
    }
    lock_.reset();
}

void StagedBundle::commit() {
    try {
        staging_.rename(vmName_, data_, vmName_, RENAME_NOREPLACE);
    } catch (const fs::filesystem_error& e) {
        const int err = e.code().value();
        if (err == EEXIST || err == ENOTEMPTY) throw NameTaken(vmName_);
        if (err != EINVAL && err != ENOSYS) throw;
        // A file system without the exclusive move: look, then move.
        if (data_.status(vmName_)) throw NameTaken(vmName_);
        staging_.rename(vmName_, data_, vmName_, 0);
    }
    committed_ = true;
    release();
}

void StagedBundle::removeAbandoned(const GlobalConfig& layout) {
    StagedImage::removeAbandoned(layout);
    auto data = ProcessDirectory::openTopIfPresent(layout.dataDirURL);
    if (!data) return;
    try {
        if (auto staging = data->openIfPresent(stagingName)) sweep(*staging);
    } catch (const fs::filesystem_error&) {
        // Not a directory: the next maker replaces it.
    }
    // Where bundles used to be made, beside the data directory.
    if (auto tesk = ProcessDirectory::openTopIfPresent(layout.teskDirURL)) {
        try {
            if (auto old = tesk->openIfPresent(stagingName)) {
                sweep(*old);
                tesk->removeDirectory(stagingName);
            }
        } catch (const std::exception&) {
            // Not empty, or not ours: left alone.
        }
    }
}

StagedImage::StagedImage(const GlobalConfig& layout, const std::string& imageName, const FileSystemIdentity& maker)
    : imageName_(imageName) {
    if (!VMUtil::isSingleComponent(imageName)) raise(EINVAL, "invalid image name", imageName);
    images_ = CheckedDirectory::openTop(layout.imageDirURL);
    while (true) {
        name_ = prefix + imageName + "-" + std::to_string(std::random_device{}());
        if (::mkdirat(images_.fd(), name_.c_str(), 0755) == 0) break;
        if (errno != EEXIST) raise(errno, "cannot create directory", images_ / name_);
    }
    try {
        held_ = FileDescriptor(::openat(images_.fd(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!held_ || ::fstat(held_.get(), &st) != 0) raise(errno, "cannot open directory", images_ / name_);
        // Swapped between the mkdir and the open: not this call's.
        if (st.st_uid != maker.uid) raise(EPERM, "cannot open directory", images_ / name_);
        if (::flock(held_.get(), LOCK_EX | LOCK_NB) != 0) raise(errno, "cannot lock", images_ / name_);
    } catch (...) {
        held_.reset();
        (void)::unlinkat(images_.fd(), name_.c_str(), AT_REMOVEDIR);
        throw;
    }
    path_ = images_ / name_;
}

StagedImage::~StagedImage() {
    if (committed_) return;
    try {
        images_.removeTree(name_);
    } catch (const std::exception&) {
        // Removed at the next start, once its lock is free.
    }
}

void StagedImage::commit() {
    try {
        images_.rename(name_, images_, imageName_, RENAME_NOREPLACE);
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() != EEXIST) throw;
        // An empty directory there is no image, only what a call cut short
        // left: it goes (nothing else would), and the name is taken once.
        if (::unlinkat(images_.fd(), imageName_.c_str(), AT_REMOVEDIR) != 0) throw;
        images_.rename(name_, images_, imageName_, RENAME_NOREPLACE);
    }
    committed_ = true;
    held_.reset();
}

void StagedImage::removeAbandoned(const GlobalConfig& layout) {
    std::optional<CheckedDirectory> images;
    try {
        images = CheckedDirectory::openTopIfPresent(layout.imageDirURL);
    } catch (const std::exception&) {
        return;
    }
    if (!images) return;
    const std::string start = prefix;
    for (const auto& name : images->names()) {
        if (name.compare(0, start.size(), start) != 0) continue;
        try {
            auto dir = images->openIfPresent(name);
            // A maker that lives holds its lock.
            if (!dir || ::flock(dir->fd(), LOCK_EX | LOCK_NB) != 0) continue;
            images->removeTree(name);
        } catch (const std::exception&) {
            // A link or a file at such a name is no Save's: left alone.
        }
    }
}

}  // namespace tesk
