/*
 * Reads one path's metadata with lstat and repacks it into FileAttributes. A failed lstat is
 * printed and yields nullopt, so a caller meets no exception for an unreadable item.
 */
#include "TeskEngine/Util/URL+Attributes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "TeskEngineCore/Foundation/ErrnoText.hpp"

namespace tesk::cli {

std::optional<FileAttributes> attributes(const std::filesystem::path& url) {
    struct stat st {};
    if (::lstat(url.c_str(), &st) != 0) {
        std::cout << "FileAttribute error: " << url.string() << ": " << errnoText() << std::endl;
        return std::nullopt;
    }
    FileAttributes a;
    std::error_code ec;
    a.type = std::filesystem::symlink_status(url, ec).type();
    a.size = static_cast<uint64_t>(st.st_size);
    // st_blocks counts 512-byte units whatever the volume's block size: 8 blocks are 4096 bytes. A
    // sparse file can thus show less here than in size.
    a.allocatedSize = static_cast<uint64_t>(st.st_blocks) * 512;
    // The mask drops the file-type bits: mode 0100644 becomes 0644.
    a.permissions = static_cast<std::filesystem::perms>(st.st_mode & 07777);
    a.ownerAccountID = st.st_uid;
    a.groupOwnerAccountID = st.st_gid;
    a.modificationDate = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return a;
}

}  // namespace tesk::cli
