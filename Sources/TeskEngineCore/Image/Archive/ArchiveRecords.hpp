#pragma once

// What the archive's files share of the names and records they make: the
// random part of a name made exclusively, and a bounded read of a small
// record (a configuration, a manifest, an import's note of a place).

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk::archive {

// Records read whole: far above any real one.
constexpr size_t kMaxRecordBytes = 1u << 20;

inline std::string randomSuffix() {
    std::random_device random;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08x%08x", random(), random());
    return buffer;
}

// The record at `fd` read from where it stands, at most kMaxRecordBytes;
// `path` names it in messages.
inline std::string readRecord(int fd, const std::filesystem::path& path) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) throwErrno("cannot read file", path);
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<size_t>(n) > kMaxRecordBytes) throwErrno("file too large", path, EFBIG);
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace tesk::archive
