#include "TeskEngineCore/VM/VMUtil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TeskEngineCore/Foundation/MachineName.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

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
}  // namespace

bool VMUtil::isValidVMName(const std::string& vmName) { return isValidMachineName(vmName); }

bool VMUtil::isSingleComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

fs::path VMUtil::vmDataDirURL(const GlobalConfig& layout, const std::string& vmName) {
    return layout.dataDirURL / vmName;
}

bool VMUtil::exists(const GlobalConfig& layout, const std::string& vmName) {
    if (!isSingleComponent(vmName)) return false;
    std::error_code ec;
    return fs::is_directory(vmDataDirURL(layout, vmName), ec);
}

bool VMUtil::isValidVMDataDir(const fs::path& url) {
    std::error_code ec;
    for (const char* file : {VMBundle::diskFileName, VMBundle::diskAuxFileName, VMBundle::configFileName}) {
        if (!fs::exists(url / file, ec)) return false;
    }
    return true;
}

namespace {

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

bool VMUtil::isRunning(const GlobalConfig& layout, const std::string& vmName, const std::shared_ptr<Logger>& logger) {
    const std::string path = (vmDataDirURL(layout, vmName) / VMBundle::configFileName).string();
    if (!isSingleComponent(vmName)) {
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

void VMUtil::waitForStop(const GlobalConfig& layout, const std::string& vmName) {
    auto logger = TeskEngineCoreLogger::shared().logger();
    const std::string path = (vmDataDirURL(layout, vmName) / VMBundle::diskAuxFileName).string();
    int fd = isSingleComponent(vmName) ? openRegularForProbe(path) : (errno = EINVAL, -1);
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

std::string VMUtil::getSocketPath(const GlobalConfig& layout, const std::string& vmName) {
    // The first 8 bytes of the digest keep the path short enough for a socket.
    return (layout.runDirURL / (sha256Hex(vmName).substr(0, 16) + ".sock")).string();
}

std::string VMUtil::getExistingSocketPath(const GlobalConfig& layout, const std::string& vmName) {
    std::error_code ec;
    std::string runSocket = getSocketPath(layout, vmName);
    if (fs::exists(fs::symlink_status(runSocket, ec))) return runSocket;
    if (isSingleComponent(vmName)) {
        fs::path bundleSocket = vmDataDirURL(layout, vmName) / VMBundle::socketFileName;
        if (fs::exists(fs::symlink_status(bundleSocket, ec))) return bundleSocket.string();
    }
    throw VMUtilError(VMUtilError::Kind::noSocketFound);
}

std::string VMUtil::getLogFilePath(const GlobalConfig& layout, const std::string& vmName) {
    return (layout.vmLogDirURL / (vmName + ".log")).string();
}

std::optional<std::string> VMUtil::normalizeMACAddress(const std::string& text) {
    std::vector<unsigned> bytes;
    size_t start = 0;
    while (start <= text.size()) {
        size_t colon = text.find(':', start);
        if (colon == std::string::npos) colon = text.size();
        std::string part = text.substr(start, colon - start);
        start = colon + 1;
        if (part.empty()) continue;
        // Hexadecimal that fits one byte; anything else is dropped.
        unsigned value = 0;
        bool ok = true;
        for (char c : part) {
            int digit = (c >= '0' && c <= '9') ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
            if (digit < 0) {
                ok = false;
                break;
            }
            value = value * 16 + static_cast<unsigned>(digit);
            if (value > 255) {
                ok = false;
                break;
            }
        }
        if (ok) bytes.push_back(value);
    }
    if (bytes.size() != 6) return std::nullopt;
    std::string out;
    char buf[3];
    for (size_t i = 0; i < 6; ++i) {
        if (i) out += ':';
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

void VMUtil::updateVMUID(const fs::path& dir) {
    const fs::path configURL = dir / VMBundle::configFileName;
    std::error_code ec;
    if (!fs::exists(configURL, ec)) throw VMUtilError(VMUtilError::Kind::noConfigFileFound);
    VMRuntimeConfiguration config = VMRuntimeConfiguration::read(configURL);
    config.UID = coding::newUUIDString();
    config.save();
}

void VMUtil::updateVMMachineIdentifier(const fs::path& dir) {
    const fs::path metadataURL = dir / VMBundle::metadataFileName;
    std::error_code ec;
    if (!fs::exists(metadataURL, ec)) throw VMUtilError(VMUtilError::Kind::noConfigFileFound);
    ImageMetadata metadata = ImageMetadata::read(metadataURL);
    metadata.machineIdentifier = ImageMetadata::newMachineIdentifier();
    metadata.save(metadataURL);
}

}  // namespace tesk
