#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {
fs::path diskURLFor(const GlobalConfig& layout, const std::string& vmName, const std::string& diskName) {
    if (!VMUtil::isValidVMName(vmName)) throw VMUtilError(VMUtilError::Kind::invalidName, vmName);
    if (!VMUtil::isValidDiskName(diskName)) throw VMUtilError(VMUtilError::Kind::invalidName, diskName);
    return VMUtil::vmDataDirURL(layout, vmName) / (diskName + "." + VMRuntimeConfiguration::attachedDiskExtension);
}

bool isReachable(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}
}  // namespace

void VMUtil::createVMDisk(const fs::path& diskURL, uint64_t diskSizeGB) {
    // The size in bytes must fit off_t.
    if (diskSizeGB >= (1ull << 33))
        throw std::system_error(EFBIG, std::generic_category(), "cannot create " + diskURL.string());
    int fd = ::open(diskURL.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + diskURL.string());
    if (::ftruncate(fd, static_cast<off_t>(diskSizeGB << 30)) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(diskURL.c_str());
        throw std::system_error(err, std::generic_category(), "cannot size " + diskURL.string());
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(diskURL.c_str());
        throw std::system_error(err, std::generic_category(), "cannot create " + diskURL.string());
    }
}

void VMUtil::handToBundleOwner(const fs::path& bundle) {
    if (::geteuid() != 0) return;
    auto parent = CheckedDirectory::openTopIfPresent(bundle.parent_path());
    if (!parent) return;
    const auto dir = parent->openIfPresent(bundle.filename());
    if (!dir) return;
    struct stat st {};
    if (::fstat(dir->fd(), &st) != 0) throwErrno("cannot stat", bundle);
    if (st.st_uid == 0) return;
    // Only root's own files with a single name change hands: what this
    // command made.
    dir->handOverAll(Owner{st.st_uid, st.st_gid});
}

void VMUtil::addDisk(const GlobalConfig& layout, const std::string& vmName, const std::string& diskName,
                     uint64_t diskSizeGB) {
    const fs::path disk = diskURLFor(layout, vmName, diskName);
    if (isReachable(disk)) {
        std::cout << "Disk " << diskName << " alredy exists in VM [" << vmName << "]" << std::endl;
        return;
    }
    createVMDisk(disk, diskSizeGB);
    handToBundleOwner(vmDataDirURL(layout, vmName));
    std::cout << "Disk " << diskName << " " << diskSizeGB << "GB added to VM [" << vmName << "]" << std::endl;
}

void VMUtil::removeDisk(const GlobalConfig& layout, const std::string& vmName, const std::string& diskName) {
    const fs::path disk = diskURLFor(layout, vmName, diskName);
    if (!isReachable(disk)) return;
    fs::remove(disk);
    std::cout << "Disk " << diskName << " deleted from VM [" << vmName << "]" << std::endl;
}

std::vector<fs::path> VMUtil::getAttachedDisks(const GlobalConfig& layout, const std::string& vmName) {
    if (!isValidVMName(vmName)) throw VMUtilError(VMUtilError::Kind::invalidName, vmName);
    return getAttachedDisks(vmDataDirURL(layout, vmName));
}

std::vector<fs::path> VMUtil::getAttachedDisks(const fs::path& dir) {
    const std::string extension = std::string(".") + VMRuntimeConfiguration::attachedDiskExtension;
    std::vector<fs::path> disks;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // "x.aimg" has the extension; ".aimg" alone is a hidden file without one.
        const fs::path& p = entry.path();
        if (p.extension() == extension && p.filename() != extension) disks.push_back(p);
    }
    return disks;
}

}  // namespace tesk
