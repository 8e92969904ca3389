#include "TeskEngineCore/VM/StagedBundle.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>
#include <thread>

#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

constexpr const char* lockSuffix = ".lock";

[[noreturn]] void raise(int err, const std::string& what, const fs::path& path) {
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// Whether the staging directory is a directory of this process's user, not
// a link or anything else planted at its path.
bool isOwnDirectory(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The staging directory, for this user alone: anything else at its path is
// removed first.
void ensureStagingDir(const fs::path& dir) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::mkdir(dir.c_str(), 0700) == 0) return;
        if (errno != EEXIST) raise(errno, "cannot create", dir);
        FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid()) {
            if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) raise(errno, "cannot change the mode of", dir);
            return;
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    raise(EEXIST, "cannot create", dir);
}

// The lock file's flock, taken without waiting: an empty descriptor when
// another process holds it. Only the file at the path counts: one that its
// last holder removed meanwhile is tried again.
FileDescriptor tryLock(const fs::path& path) {
    while (true) {
        FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!fd) raise(errno, "cannot open", path);
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) raise(errno, "cannot stat", path);
        if (!S_ISREG(held.st_mode)) raise(EINVAL, "cannot lock", path);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return FileDescriptor();
            raise(errno, "cannot lock", path);
        }
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) return fd;
    }
}

}  // namespace

fs::path StagedBundle::stagingDirURL(const GlobalConfig& layout) {
    // Beside the data directory, where the machine user of a root server
    // cannot write.
    return layout.teskDirURL / ".staging";
}

StagedBundle::StagedBundle(const GlobalConfig& layout, const std::string& vmName)
    : vmName_(vmName), target_(VMUtil::vmDataDirURL(layout, vmName)) {
    if (!VMUtil::isSingleComponent(vmName)) raise(EINVAL, "invalid machine name", vmName);
    const fs::path dir = stagingDirURL(layout);
    ensureStagingDir(dir);
    removeAbandoned(layout);
    path_ = dir / vmName;
    lockPath_ = dir / (vmName + lockSuffix);
    // Another call's sweep of abandoned names holds a free lock for a moment
    // only; a maker that lives holds it for the whole making.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!(lock_ = tryLock(lockPath_)) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!lock_) throw NameTaken(vmName);
    // What a maker of this name that died left behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (::mkdir(path_.c_str(), 0755) != 0) {
        int err = errno;
        release();
        raise(err, "cannot create", path_);
    }
}

StagedBundle::~StagedBundle() {
    if (!committed_) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    release();
}

void StagedBundle::release() {
    if (!lock_) return;
    // Removed while still held, so that no one takes a lock on a file that
    // is about to go.
    ::unlink(lockPath_.c_str());
    lock_.reset();
}

void StagedBundle::commit() {
    const fs::path& target = target_;
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EEXIST || err == ENOTEMPTY) throw NameTaken(vmName_);
        if (err != EINVAL && err != ENOSYS) raise(err, "cannot move the new machine to", target);
        // A file system without the exclusive move: look, then move.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) throw NameTaken(vmName_);
        if (::rename(path_.c_str(), target.c_str()) != 0) raise(errno, "cannot move the new machine to", target);
    }
    committed_ = true;
    release();
}

void StagedBundle::removeAbandoned(const GlobalConfig& layout) {
    const fs::path dir = stagingDirURL(layout);
    if (!isOwnDirectory(dir)) return;
    std::set<std::string> names;
    std::error_code ec;
    const std::string suffix = lockSuffix;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            name.resize(name.size() - suffix.size());
        }
        names.insert(name);
    }
    for (const auto& name : names) {
        const fs::path lockPath = dir / (name + lockSuffix);
        FileDescriptor lock;
        try {
            lock = tryLock(lockPath);
        } catch (const std::exception&) {
            continue;
        }
        if (!lock) continue;  // its maker lives
        fs::remove_all(dir / name, ec);
        ::unlink(lockPath.c_str());
    }
}

}  // namespace tesk
