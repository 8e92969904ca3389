/*
 * Turns raw POSIX reads and writes into calls that finish the whole job or report the failure.
 * Writes at the file position share one loop that returns an errno instead of throwing, so each
 * wrapper picks its own exception, or a plain bool. Positioned writes have a loop of their own,
 * and the overload with a path rewraps what that throws. The two whole-file writers use the shared
 * loop too: one overwrites the existing inode, the other fills a sibling and renames it over the
 * target.
 */
#include "TeskEngineCore/PosixIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <system_error>

#include "TeskEngineCore/FileDescriptor.hpp"

namespace tesk {

void throwErrno(const std::string& context, int err) {
    throw std::system_error(err, std::generic_category(), context);
}

void throwErrno(const std::string& context, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(context, path, std::error_code(err, std::generic_category()));
}

namespace {
// 0 when all was written, else the errno of the failing write.
int writeLoop(int fd, const char* p, size_t left) noexcept {
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // If 4 of 10 bytes were taken, p moves on by 4 and left drops to 6, so the next round
        // sends only the rest.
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
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("pwrite");
        }
        p += n;
        size -= static_cast<size_t>(n);
        // The offset moves with the pointer: 10 bytes for offset 100 with 4 taken go on as 6 bytes
        // at 104.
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

bool tryWriteAll(int fd, std::string_view bytes) noexcept { return writeLoop(fd, bytes.data(), bytes.size()) == 0; }

std::string readWholeFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throwErrno("cannot open " + path.string());
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot read " + path.string());
        }
        // The size is never asked for beforehand; only a read of 0 bytes ends the loop, so a file
        // that grows meanwhile is read to its new end.
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

namespace {
[[noreturn]] void raise(int err, const std::string& what, const std::filesystem::path& path) {
    throwErrno(what + " " + path.string(), err);
}
}  // namespace

void writeFileInPlace(const std::filesystem::path& path, std::string_view bytes) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) raise(errno, "cannot open", path);
    if (int err = writeLoop(fd.get(), bytes.data(), bytes.size())) raise(err, "cannot write", path);
    // Writing 3 bytes over an old 10 leaves 7 stale ones, which are cut here.
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) raise(errno, "cannot truncate", path);
    // A close can still report a write error the system had put off, so its result counts.
    if (fd.close() != 0) raise(errno, "cannot close", path);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temp = path;
    std::random_device random;
    temp += ".tmp-" + std::to_string(random()) + std::to_string(random());
    // O_EXCL makes a clash of random names fail here instead of overwriting another writer's
    // temporary.
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) raise(errno, "cannot create", temp);
    struct stat existing {};
    // With nothing to replace, the temporary keeps 0644 less the umask.
    if (::stat(path.c_str(), &existing) == 0) {
        (void)::fchmod(fd.get(), existing.st_mode & 07777);
        (void)!::fchown(fd.get(), existing.st_uid, existing.st_gid);
    }
    int err = writeLoop(fd.get(), bytes.data(), bytes.size());
    // The data is synced before the rename, so the target's name is not moved to content still
    // waiting to be written.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    // The descriptor is closed either way, but an earlier error is the one kept.
    if (fd.close() != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        raise(err, "cannot write", temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first, because the unlink may set errno itself.
        err = errno;
        ::unlink(temp.c_str());
        raise(err, "cannot replace", path);
    }
}

}  // namespace tesk
