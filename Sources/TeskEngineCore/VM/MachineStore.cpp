#include "TeskEngineCore/VM/MachineStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// The platform's text for an error number, or the number when that text is
// not valid UTF-8.
std::string errorText(int err) {
    const char* text = std::strerror(err);
    if (text == nullptr || !isValidUTF8(text)) return std::to_string(err);
    return text;
}

// Opens a bundle file for a lock probe without blocking or following a
// link: a FIFO planted in a bundle would hang a plain open. Anything but a
// regular file is refused (-1, errno EINVAL).
int openRegularForProbe(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

MachineStore::Location MachineStore::locate(const std::string& vmName) const {
    Location l;
    l.bundle = layout_.dataDirURL / vmName;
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

fs::path MachineStore::Location::attachedDisk(const std::string& diskName) const {
    if (!VMUtil::isValidDiskName(diskName)) throw VMUtilError(VMUtilError::Kind::invalidName, diskName);
    return bundle / (diskName + "." + VMRuntimeConfiguration::attachedDiskExtension);
}

bool MachineStore::exists(const std::string& vmName) const {
    if (!VMUtil::isSingleComponent(vmName)) return false;
    std::error_code ec;
    return fs::is_directory(locate(vmName).bundle, ec);
}

bool MachineStore::isLinkedBundle(const std::string& vmName) const {
    if (!VMUtil::isSingleComponent(vmName)) return false;
    struct stat st {};
    return ::lstat(locate(vmName).bundle.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string MachineStore::linkedBundleMessage(const std::string& vmName) const {
    return "VM " + vmName + " is not a valid VM: its directory " + locate(vmName).bundle.string() +
           " is a symbolic link";
}

bool MachineStore::isRunning(const std::string& vmName, const std::shared_ptr<Logger>& logger) const {
    const std::string path = locate(vmName).config.string();
    if (!VMUtil::isSingleComponent(vmName)) {
        if (logger) logger->warning("Failed to open file: " + path + ", error: " + errorText(EINVAL));
        return false;
    }
    int fd = openRegularForProbe(path);
    if (fd < 0) {
        int err = errno;
        if (logger) logger->warning("Failed to open file: " + path + ", error: " + errorText(err));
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
            logger->error("Failed to get file lock status for VM '" + vmName + "': " + path + ", error: " + errorText(err));
        ::close(fd);
        return false;
    }
    ::close(fd);
    return probe.l_type == F_WRLCK;
}

void MachineStore::waitForStop(const std::string& vmName) const {
    auto logger = TeskEngineCoreLogger::shared().logger();
    const std::string path = locate(vmName).diskAux.string();
    int fd = VMUtil::isSingleComponent(vmName) ? openRegularForProbe(path) : (errno = EINVAL, -1);
    if (fd < 0) {
        int err = errno;
        if (logger) logger->error("Failed to open file: " + path + ", error: " + errorText(err));
        return;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        if (logger) logger->error("Failed to wait for lock: " + path + ", error: " + errorText(err));
    }
    if (::flock(fd, LOCK_UN) != 0) {
        int err = errno;
        if (logger) logger->error("Failed to release lock: " + path + ", error: " + errorText(err));
    }
    ::close(fd);
}

std::string MachineStore::getExistingSocketPath(const std::string& vmName) const {
    std::error_code ec;
    const Location where = locate(vmName);
    if (fs::exists(fs::symlink_status(where.socket, ec))) return where.socket;
    if (VMUtil::isSingleComponent(vmName) && fs::exists(fs::symlink_status(where.bundleSocket, ec)))
        return where.bundleSocket.string();
    throw VMUtilError(VMUtilError::Kind::noSocketFound);
}

}  // namespace tesk
