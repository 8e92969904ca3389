#include "TeskEngineCore/Foundation/SparseCopy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "Platform/DirectIO/ReadAhead.hpp"
#include "Platform/DirectIO/SyncBehind.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace fs = std::filesystem;

void copyFileRange(int in, int out, off_t offset, off_t length, const fs::path& from) {
    bool kernelCopy = true;
    std::vector<char> buffer;
    // In pieces, so that the source is read ahead of the copy: a disk that
    // is not cached then comes at the device's pace.
    constexpr off_t piece = 8 << 20;
    platform::ReadAhead ahead(in, static_cast<uint64_t>(offset));
    while (length > 0) {
        ahead.reading(static_cast<uint64_t>(offset));
        if (kernelCopy) {
            loff_t inOff = offset, outOff = offset;
            ssize_t n = retryOnInterrupt(
                [&] { return ::copy_file_range(in, &inOff, out, &outOff, static_cast<size_t>(std::min(length, piece)), 0); });
            if (n > 0) {
                offset += n;
                length -= n;
                continue;
            }
            if (n == 0) break;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
                throwErrno("cannot copy file", from);
            }
            kernelCopy = false;
            buffer.resize(8 << 20);
        }
        size_t want = static_cast<size_t>(std::min<off_t>(length, static_cast<off_t>(buffer.size())));
        ssize_t n = retryOnInterrupt([&] { return ::pread(in, buffer.data(), want, offset); });
        if (n < 0) throwErrno("cannot read file", from);
        if (n == 0) break;
        pwriteAll(out, buffer.data(), static_cast<size_t>(n), offset, from);
        offset += n;
        length -= n;
    }
}

namespace {

void copyDataRanges(int in, int out, off_t size, const fs::path& from) {
    off_t position = 0;
    while (position < size) {
        off_t data = ::lseek(in, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole remains
            // No hole support: copy everything that is left.
            copyFileRange(in, out, position, size - position, from);
            break;
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        copyFileRange(in, out, data, hole - data, from);
        position = hole;
    }
}

}  // namespace

void sparseCopy(const fs::path& from, const fs::path& to, CopyFlush flush) {
    FileDescriptor fromDir = openBundleDirectory(from.parent_path().empty() ? fs::path(".") : from.parent_path());
    if (!fromDir) throwErrno("cannot open file", from);
    fs::path toDir = to.parent_path().empty() ? fs::path(".") : to.parent_path();
    FileDescriptor dir = openBundleDirectory(toDir);
    if (!dir) throwErrno("cannot create file", to);
    sparseCopyAt(fromDir.get(), from.filename().string(), dir.get(), to.filename().string(), from, to, flush);
}

void sparseCopyAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                  const fs::path& from, const fs::path& to, CopyFlush flush) {
    FileDescriptor in = openBundleFileAt(fromDir, fromName, O_RDONLY);
    if (!in) throwErrno("cannot open file", from);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throwErrno("cannot read file", from);
    const std::string& name = toName;
    FileDescriptor out = openBundleFileAt(toDir, name, O_WRONLY | O_CREAT, st.st_mode & 07777);
    if (!out) throwErrno("cannot create file", to);
    try {
        if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
            // Sized first, so that a trailing hole is kept and ranges land
            // inside the file.
            if (::ftruncate(out.get(), st.st_size) != 0) throwErrno("cannot size file", to);
            std::optional<platform::SyncBehind> syncing;
            if (flush == CopyFlush::whileCopying) syncing.emplace(out.get());
            copyDataRanges(in.get(), out.get(), st.st_size, from);
            // Data whose flush failed may never reach the device, and the
            // kernel says so only once: to the flush.
            if (syncing) {
                if (int error = syncing->finish()) throwErrno("cannot write file", to, error);
            }
        }
        // A write error of a network file system may surface only at close.
        if (out.close() != 0) throwErrno("cannot write file", to);
    } catch (...) {
        out.reset();
        ::unlinkat(toDir, name.c_str(), 0);
        throw;
    }
}

}  // namespace tesk
