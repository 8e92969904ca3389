#pragma once

// The file-system attributes of the item at a path, as the disk listings
// show them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tesk::cli {

struct FileAttributes {
    std::filesystem::file_type type = std::filesystem::file_type::none;
    uint64_t size = 0;            // bytes
    uint64_t allocatedSize = 0;   // bytes in use on the volume
    std::filesystem::perms permissions = std::filesystem::perms::none;
    uid_t ownerAccountID = 0;
    gid_t groupOwnerAccountID = 0;
    std::chrono::system_clock::time_point modificationDate;
};

// The attributes, links not followed; when they cannot be read, prints
// "FileAttribute error: <error>" on standard output and gives nothing.
std::optional<FileAttributes> attributes(const std::filesystem::path& url);

}  // namespace tesk::cli
