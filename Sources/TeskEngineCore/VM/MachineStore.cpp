#include "TeskEngineCore/VM/MachineStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/VM/MachineStoreError.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// A descriptor for a lock probe that is a regular file, else -1 (errno
// EINVAL for any other kind).
int regularOnly(int fd) {
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Opens a bundle file for a lock probe without blocking or following a
// link: a FIFO planted in a bundle would hang a plain open. Anything but a
// regular file is refused (-1, errno EINVAL).
int openRegularForProbe(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    return regularOnly(fd);
}

// The same for a file of a bundle opened as a descriptor.
int openRegularForProbeAt(int bundleFd, const std::string& name) {
    return regularOnly(::openat(bundleFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

fs::path MachineStore::bundlePath(const GlobalConfig& layout, const std::string& vmName) {
    return layout.dataDirURL / vmName;
}

MachineStore::Location MachineStore::paths(const std::string& vmName) const {
    Location l;
    l.bundle = bundlePath(layout_, vmName);
    l.config = l.bundle / VMBundle::configFileName;
    l.metadata = l.bundle / VMBundle::metadataFileName;
    l.disk = l.bundle / VMBundle::diskFileName;
    l.diskAux = l.bundle / VMBundle::diskAuxFileName;
    l.bundleSocket = l.bundle / VMBundle::socketFileName;
    // The first 8 bytes of the digest keep the path short enough for a socket.
    l.socket = (layout_.runDirURL / (sha256Hex(vmName).substr(0, 16) + ".sock")).string();
    l.logFile = (layout_.vmLogDirURL / (vmName + ".log")).string();
    return l;
}

MachineStore::Location MachineStore::locate(const std::string& vmName) const {
    // Opened and dropped: the refusal of a link is the point here; the
    // callers that work inside the bundle take openBundle()'s descriptor.
    (void)openBundle(vmName);
    return paths(vmName);
}

std::optional<CheckedDirectory> MachineStore::openBundle(const std::string& vmName) const {
    // A name of more than one entry has no bundle; the operations refuse it
    // by their own rule.
    if (!VMUtil::isSingleComponent(vmName)) return std::nullopt;
    const auto data = CheckedDirectory::openTopIfPresent(layout_.dataDirURL);
    if (!data) return std::nullopt;
    FileDescriptor fd(::openat(data->fd(), vmName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return CheckedDirectory(std::move(fd), paths(vmName).bundle);
    const int err = errno;
    // A link fails with ELOOP, or with ENOTDIR as O_DIRECTORY sees it first.
    if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (::fstatat(data->fd(), vmName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw MachineStoreError::linkedBundle(vmName, paths(vmName).bundle.string());
    }
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw std::system_error(err, std::generic_category(), "cannot open " + paths(vmName).bundle.string());
}

fs::path MachineStore::Location::attachedDisk(const std::string& diskName) const {
    if (!VMUtil::isValidDiskName(diskName)) throw VMUtilError(VMUtilError::Kind::invalidName, diskName);
    return bundle / (diskName + "." + VMRuntimeConfiguration::attachedDiskExtension);
}

bool MachineStore::exists(const std::string& vmName) const {
    if (!VMUtil::isSingleComponent(vmName)) return false;
    struct stat st {};
    return ::lstat(paths(vmName).bundle.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
}

bool MachineStore::isRunning(const std::string& vmName, const std::shared_ptr<Logger>& logger) const {
    const std::string path = paths(vmName).config.string();
    if (!VMUtil::isSingleComponent(vmName)) {
        if (logger) logger->warning("Failed to open file: " + path + ", error: " + errnoText(EINVAL));
        return false;
    }
    std::optional<CheckedDirectory> bundle;
    try {
        bundle = openBundle(vmName);
    } catch (const std::exception& error) {
        if (logger) logger->warning(error.what());
        return false;
    }
    errno = ENOENT;
    int fd = bundle ? openRegularForProbeAt(bundle->fd(), VMBundle::configFileName) : -1;
    if (fd < 0) {
        int err = errno;
        if (logger) logger->warning("Failed to open file: " + path + ", error: " + errnoText(err));
        return false;
    }
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    probe.l_pid = 0;
    if (::fcntl(fd, F_GETLK, &probe) != 0) {
        int err = errno;
        if (logger)
            logger->error("Failed to get file lock status for VM '" + vmName + "': " + path + ", error: " + errnoText(err));
        ::close(fd);
        return false;
    }
    ::close(fd);
    return probe.l_type == F_WRLCK;
}

bool MachineStore::waitForStop(const std::string& vmName, std::chrono::nanoseconds limit,
                               const std::function<bool()>& cancelled) const {
    if (!VMUtil::isSingleComponent(vmName)) {
        if (auto logger = TeskEngineCoreLogger::shared().logger())
            logger->error("Failed to open file: " + paths(vmName).diskAux.string() + ", error: " + errnoText(EINVAL));
        return true;
    }
    try {
        return waitForStop(locate(vmName).bundle, limit, cancelled);
    } catch (const MachineStoreError& error) {
        // A link is no machine: nothing of ours runs there.
        if (auto logger = TeskEngineCoreLogger::shared().logger()) logger->error(error.errorMessage());
        return true;
    }
}

bool MachineStore::waitForStop(const fs::path& bundle, std::chrono::nanoseconds limit,
                               const std::function<bool()>& cancelled) {
    auto logger = TeskEngineCoreLogger::shared().logger();
    const std::string path = (bundle / VMBundle::diskAuxFileName).string();
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = limit >= std::chrono::steady_clock::time_point::max() - now
                              ? std::chrono::steady_clock::time_point::max()
                              : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    // A lock probe reads nothing, so the runner's own files count whoever
    // owns them; nothing that can be seen to be held is nothing to wait for.
    FileDescriptor fd(openRegularForProbe(path));
    if (!fd) {
        if (logger) logger->error("Failed to open file: " + path + ", error: " + errnoText());
        return true;
    }
    for (;;) {
        if (retryOnInterrupt([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
            if (::flock(fd.get(), LOCK_UN) != 0 && logger)
                logger->error("Failed to release lock: " + path + ", error: " + errnoText());
            return true;
        }
        if (errno != EWOULDBLOCK) {
            if (logger) logger->error("Failed to wait for lock: " + path + ", error: " + errnoText());
            return true;
        }
        if ((cancelled && cancelled()) || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string MachineStore::getExistingSocketPath(const std::string& vmName) const {
    std::error_code ec;
    const Location where = paths(vmName);
    if (fs::exists(fs::symlink_status(where.socket, ec))) return where.socket;
    // The older socket lies in the bundle: a linked one has none.
    std::optional<CheckedDirectory> bundle;
    try {
        bundle = openBundle(vmName);
    } catch (const std::exception&) {
        // No bundle to look in: the older socket is not there either.
    }
    if (bundle && bundle->status(VMBundle::socketFileName)) return where.bundleSocket.string();
    throw VMUtilError(VMUtilError::Kind::noSocketFound);
}

}  // namespace tesk
