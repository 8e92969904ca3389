#include "TeskEngineCore/Foundation/PosixIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <system_error>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk {

void throwErrno(const std::string& context, int err) {
    throw std::system_error(err, std::generic_category(), context);
}

void throwErrno(const std::string& context, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(context, path, std::error_code(err, std::generic_category()));
}

bool isDiskFull(const std::system_error& error) {
    const auto& category = error.code().category();
    const int err = error.code().value();
    return (category == std::generic_category() || category == std::system_category()) &&
           (err == ENOSPC || err == EDQUOT);
}

namespace {
// 0 when all was written, else the errno of the failing write.
int writeLoop(int fd, const char* p, size_t left) noexcept {
    while (left > 0) {
        ssize_t n = retryOnInterrupt([&] { return ::write(fd, p, left); });
        if (n < 0) return errno;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}
}  // namespace

void writeAll(int fd, const void* data, size_t size) {
    if (int err = writeLoop(fd, static_cast<const char*>(data), size)) throwErrno("write", err);
}

void writeAll(int fd, std::string_view bytes) { writeAll(fd, bytes.data(), bytes.size()); }

void pwriteAll(int fd, const void* data, size_t size, off_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = retryOnInterrupt([&] { return ::pwrite(fd, p, size, offset); });
        if (n < 0) throwErrno("pwrite");
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
}

void writeAll(int fd, const void* data, size_t size, const std::filesystem::path& path, const std::string& context) {
    if (int err = writeLoop(fd, static_cast<const char*>(data), size)) throwErrno(context, path, err);
}

void pwriteAll(int fd, const void* data, size_t size, off_t offset, const std::filesystem::path& path,
               const std::string& context) {
    try {
        pwriteAll(fd, data, size, offset);
    } catch (const std::system_error& e) {
        throwErrno(context, path, e.code().value());
    }
}

namespace {
std::atomic<bool> gPunchRefused{false};
}  // namespace

void setPunchHoleRefusedForTesting(bool refused) { gPunchRefused = refused; }

bool punchHole(int fd, uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    if (gPunchRefused) return false;
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
        return true;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == ENODEV) return false;
    throwErrno("cannot clear a range of a file");
}

bool tryWriteAll(int fd, std::string_view bytes) noexcept { return writeLoop(fd, bytes.data(), bytes.size()) == 0; }

std::string readWholeFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throwErrno("cannot open " + path.string());
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) throwErrno("cannot read " + path.string());
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

namespace {
[[noreturn]] void raise(int err, const std::string& what, const std::filesystem::path& path) {
    throwErrno(what + " " + path.string(), err);
}

std::string fileName(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    return name.empty() ? std::string(".") : name;
}

std::filesystem::path directoryOf(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}
}  // namespace

FileDescriptor openBundleDirectory(const std::filesystem::path& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd || (errno != ELOOP && errno != ENOTDIR)) return fd;
    const int err = errno;
    // A tag of the image store is a link to the tagged content beside it in
    // its repository: such a link is followed, to there and nowhere else.
    const std::filesystem::path parent = directoryOf(dir);
    FileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char buffer[4096];
    ssize_t n = parentFd ? ::readlinkat(parentFd.get(), fileName(dir).c_str(), buffer, sizeof buffer) : -1;
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) {
        errno = err;
        return FileDescriptor();
    }
    const std::filesystem::path target(std::string(buffer, static_cast<size_t>(n)));
    std::error_code ec;
    const auto here = std::filesystem::absolute(parent, ec).lexically_normal();
    const bool beside = target.is_absolute() ? !ec && target.parent_path().lexically_normal() == here
                                             : target.parent_path().empty();
    const std::string sibling = target.filename().string();
    if (!beside || sibling.empty() || sibling == "." || sibling == "..") {
        errno = err;
        return FileDescriptor();
    }
    return FileDescriptor(::openat(parentFd.get(), sibling.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

FileDescriptor openBundleFileAt(int dirFd, const std::string& name, int flags, mode_t mode) noexcept {
    return openRegularFileAt(dirFd, name, flags, mode, true);
}

FileDescriptor openRegularFileAt(int dirFd, const std::string& name, int flags, mode_t mode,
                                 bool rootOwnerRule) noexcept {
    flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    FileDescriptor fd((flags & O_CREAT) ? ::openat(dirFd, name.c_str(), flags | O_EXCL, mode)
                                        : ::openat(dirFd, name.c_str(), flags));
    if (!fd) {
        int err = errno;
        // A FIFO without a reader refuses a non-blocking writer (ENXIO), a
        // directory any writer (EISDIR): say what is there instead.
        struct stat st {};
        if ((err == ENXIO || err == EISDIR) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        }
        errno = err;
        return fd;
    }
    struct stat st {}, dirSt {};
    int err = 0;
    if (::fstat(fd.get(), &st) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (rootOwnerRule && ::geteuid() == 0 && (st.st_uid != 0 || st.st_nlink > 1)) {
        // Root's file with another name may be one the directory's owner
        // linked in from outside: only in root's own directories.
        if (::fstat(dirFd, &dirSt) != 0) {
            err = errno;
        } else if (st.st_uid != dirSt.st_uid) {
            err = EPERM;
        }
    }
    if (err != 0) {
        fd.reset();
        errno = err;
        return fd;
    }
    // Reads and writes of a regular file do not block anyway; clear the flag
    // so that nothing later meets a surprise.
    int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

FileDescriptor openBundleFile(const std::filesystem::path& path, int flags) {
    FileDescriptor dir = openBundleDirectory(directoryOf(path));
    if (!dir) return dir;
    FileDescriptor fd = openBundleFileAt(dir.get(), fileName(path), flags);
    int err = errno;
    dir.reset();
    errno = err;
    return fd;
}

namespace {
// Makes room for `size` bytes before the old content is touched. Where the
// file system has no fallocate, the part beyond the old end is written
// first: it holds new bytes only, and the old ones stay whole if it fails.
// On failure the file is cut back to its old length.
void reserve(int fd, std::string_view bytes, off_t oldSize, const std::filesystem::path& path) {
    const off_t size = static_cast<off_t>(bytes.size());
    if (size <= oldSize) return;
    int err = ::posix_fallocate(fd, 0, size);
    if (err == EOPNOTSUPP || err == EINVAL || err == ENOSYS) {
        err = 0;
        try {
            pwriteAll(fd, bytes.data() + oldSize, static_cast<size_t>(size - oldSize), oldSize);
        } catch (const std::system_error& e) {
            err = e.code().value();
        }
    }
    if (err == 0) return;
    (void)!::ftruncate(fd, oldSize);
    raise(err, "cannot write", path);
}
}  // namespace

BundleFileTooLargeError::BundleFileTooLargeError(std::filesystem::path path, size_t limit)
    : std::system_error(EFBIG, std::generic_category(), "cannot read " + path.string()),
      path_(std::move(path)),
      limit_(limit) {}

std::string BundleFileTooLargeError::cause() const {
    return "its " + path_.filename().string() + " is larger than " + std::to_string(limit_) + " bytes";
}

BundleFileRefusedError::BundleFileRefusedError(std::filesystem::path path, int error)
    : std::system_error(error, std::generic_category(), "cannot open " + path.string()), path_(std::move(path)) {}

std::string BundleFileRefusedError::cause() const {
    const std::string its = "its " + path_.filename().string();
    switch (code().value()) {
        case ELOOP: return its + " is a symbolic link";
        case EPERM: return its + " belongs to another user";
        default: return its + " is not a regular file";
    }
}

namespace {

std::string readOpenedBundleFile(const FileDescriptor& fd, const std::filesystem::path& path, size_t limit) {
    if (!fd) raise(errno, "cannot open", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) raise(errno, "cannot read", path);
    if (static_cast<uint64_t>(st.st_size) > limit) throw BundleFileTooLargeError(path, limit);
    // Sized from the file, not the limit (a limit of megabytes for a record
    // of a few hundred bytes is a cost every read pays). The file may grow
    // meanwhile: the buffer grows with it, never more than one byte past
    // the limit.
    std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            if (out.size() > limit) break;
            out.resize(std::min(out.size() * 2, limit + 1));
        }
        ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), out.data() + filled, out.size() - filled); });
        if (n < 0) raise(errno, "cannot read", path);
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    if (filled > limit) throw BundleFileTooLargeError(path, limit);
    out.resize(filled);
    return out;
}

}  // namespace

std::string readBundleFile(const std::filesystem::path& path, size_t limit) {
    FileDescriptor dir = openBundleDirectory(directoryOf(path));
    if (!dir) raise(errno, "cannot open", path);
    return readBundleFileAt(dir.get(), fileName(path), limit, path);
}

std::string readBundleFileAt(int dirFd, const std::string& name, size_t limit, const std::filesystem::path& path) {
    FileDescriptor fd = openBundleFileAt(dirFd, name, O_RDONLY);
    // What the opener refuses at the name itself, told apart from a failure
    // to reach it.
    const int err = errno;
    if (!fd && (err == ELOOP || err == EISDIR || err == EINVAL || err == EPERM)) throw BundleFileRefusedError(path, err);
    return readOpenedBundleFile(fd, path, limit);
}

void writeFileInPlace(const std::filesystem::path& path, std::string_view bytes) {
    FileDescriptor dir = openBundleDirectory(directoryOf(path));
    if (!dir) raise(errno, "cannot open", path);
    const std::string name = fileName(path);
    FileDescriptor fd = openBundleFileAt(dir.get(), name, O_WRONLY);
    const bool created = !fd && errno == ENOENT;
    if (created) fd = openBundleFileAt(dir.get(), name, O_WRONLY | O_CREAT, 0644);
    if (!fd) raise(errno, "cannot open", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) raise(errno, "cannot open", path);
    reserve(fd.get(), bytes, st.st_size, path);
    try {
        pwriteAll(fd.get(), bytes.data(), bytes.size(), 0);
    } catch (const std::system_error& e) {
        raise(e.code().value(), "cannot write", path);
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) raise(errno, "cannot truncate", path);
    // The caller answers once this returns: the new content is on the disk
    // by then, and so is the file's entry where it was made here.
    if (retryOnInterrupt([&] { return ::fdatasync(fd.get()); }) != 0) raise(errno, "cannot sync", path);
    if (created && retryOnInterrupt([&] { return ::fsync(dir.get()); }) != 0) raise(errno, "cannot sync", directoryOf(path));
    if (fd.close() != 0) raise(errno, "cannot close", path);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    FileDescriptor dir = openBundleDirectory(directoryOf(path));
    if (!dir) raise(errno, "cannot open", path);
    const std::string name = fileName(path);
    std::random_device random;
    const std::string tempName = name + ".tmp-" + std::to_string(random()) + std::to_string(random());
    std::filesystem::path temp = directoryOf(path) / tempName;
    // What is replaced must be a file the reader would have accepted.
    struct stat existing {};
    bool replaces = ::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (replaces) {
        FileDescriptor current = openBundleFileAt(dir.get(), name, O_RDONLY);
        if (!current) raise(errno, "cannot replace", path);
    }
    FileDescriptor fd = openBundleFileAt(dir.get(), tempName, O_WRONLY | O_CREAT, 0644);
    if (!fd) raise(errno, "cannot create", temp);
    if (replaces) {
        (void)::fchmod(fd.get(), existing.st_mode & 07777);
        (void)!::fchown(fd.get(), existing.st_uid, existing.st_gid);
    }
    int err = writeLoop(fd.get(), bytes.data(), bytes.size());
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (fd.close() != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        raise(err, "cannot write", temp);
    }
    if (::renameat(dir.get(), tempName.c_str(), dir.get(), name.c_str()) != 0) {
        err = errno;
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        raise(err, "cannot replace", path);
    }
    // The rename is the directory's: synced, it survives a crash after the answer.
    if (retryOnInterrupt([&] { return ::fsync(dir.get()); }) != 0) raise(errno, "cannot sync", directoryOf(path));
}

}  // namespace tesk
