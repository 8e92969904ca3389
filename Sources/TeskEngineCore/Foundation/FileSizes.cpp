/*
 * Adds up file sizes by a recursive walk. The public calls pick a kind and go through sizeOf,
 * which follows a link at the top and so measures its target; sizeBelow then uses lstat for the
 * entries. A missing top throws, while entries that vanish below it count zero.
 */
#include "TeskEngineCore/Foundation/FileSizes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

enum class SizeKind { allocated, total };

uint64_t entrySize(const struct stat& st, SizeKind kind) {
    if (S_ISDIR(st.st_mode)) return 0;
    // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
    // bytes, even for a sparse file of 1 GiB.
    if (kind == SizeKind::allocated) return static_cast<uint64_t>(st.st_blocks) * 512u;
    return static_cast<uint64_t>(st.st_size);
}

struct stat statOrThrow(const fs::path& p, bool follow) {
    struct stat st {};
    int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) throwErrno("cannot read size", p);
    return st;
}

// ENOTDIR covers a parent directory replaced by a file during the walk.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

// What lies below a directory. An entry that goes while it is walked (a file
// another process writes beside its final name, then renames) takes no space
// any more; any other failure to list or read throws.
uint64_t sizeBelow(const fs::path& dir, SizeKind kind) {
    uint64_t sum = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (vanished(ec.value())) return 0;
        throw fs::filesystem_error("cannot read size", dir, ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("cannot read size", dir, ec);
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) {
            if (vanished(errno)) continue;
            throwErrno("cannot read size", it->path());
        }
        sum += S_ISDIR(st.st_mode) ? sizeBelow(it->path(), kind) : entrySize(st, kind);
    }
    // A failed increment makes the iterator the end, so the loop is over and the error is seen
    // here.
    if (ec) throw fs::filesystem_error("cannot read size", dir, ec);
    return sum;
}

uint64_t sizeOf(const fs::path& url, SizeKind kind) {
    struct stat top = statOrThrow(url, true);
    if (!S_ISDIR(top.st_mode)) return entrySize(top, kind);
    return sizeBelow(url, kind);
}

// 1610612736 bytes are 1.5 GiB and give 2; anything under half a GiB gives 0.
uint64_t roundedGB(uint64_t bytes) {
    return static_cast<uint64_t>(std::llround(static_cast<long double>(bytes) / static_cast<long double>(1ull << 30)));
}

}  // namespace

uint64_t getAllocatedSize(const fs::path& url) { return sizeOf(url, SizeKind::allocated); }
uint64_t getTotalSize(const fs::path& url) { return sizeOf(url, SizeKind::total); }
uint64_t getAllocatedSizeInGB(const fs::path& url) { return roundedGB(getAllocatedSize(url)); }
uint64_t getTotalSizeInGB(const fs::path& url) { return roundedGB(getTotalSize(url)); }

}  // namespace tesk
