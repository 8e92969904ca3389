#include "TeskEngineCore/PosixIO.hpp"

#include <fcntl.h>
#include <unistd.h>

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
        offset += n;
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
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace tesk
