/*
 * Creates a machine's sparse disk image, passes files root made in a bundle to the bundle's owner,
 * and finds extra disks by their extension. The functions share no state and need no order among
 * themselves. Failures surface as exceptions, while the ownership step returns quietly when the
 * caller is not root or the bundle is absent.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace fs = std::filesystem;

void VMUtil::createVMDisk(const fs::path& diskURL, uint64_t diskSizeGB) {
    // The size in bytes must fit off_t.
    if (diskSizeGB >= (1ull << 33))
        throw std::system_error(EFBIG, std::generic_category(), "cannot create " + diskURL.string());
    // O_EXCL makes an existing file fail here, so the unlinks below can only remove the file this
    // call created.
    int fd = ::open(diskURL.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + diskURL.string());
    // Sets the length without writing data: 64 becomes 64 << 30 = 68719476736 bytes. The bound
    // above stops at 2^33, which shifted by 30 would be 2^63, one past the largest 64-bit off_t.
    if (::ftruncate(fd, static_cast<off_t>(diskSizeGB << 30)) != 0) {
        // Saved first, because close and unlink may overwrite errno.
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
    // Asks the open directory, not the path, so the owner read belongs to the directory handed
    // over below.
    if (::fstat(dir->fd(), &st) != 0) throwErrno("cannot stat", bundle);
    if (st.st_uid == 0) return;
    // Only root's own files with a single name change hands: what this
    // command made.
    dir->handOverAll(Owner{st.st_uid, st.st_gid});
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
