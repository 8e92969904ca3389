#pragma once

// The file an upload reads: a descriptor its caller opened and keeps open
// for the upload; the path only names the file in messages and is never
// opened, so a retry sends the same file even when the name now leads
// elsewhere.

#include <filesystem>

namespace tesk {

struct BlobUploadSource {
    int fd = -1;
    std::filesystem::path url;
};

}  // namespace tesk
