#include "TeskEngineCore/Foundation/PathChecks.hpp"

#include <sys/stat.h>

#include <system_error>

namespace tesk {

namespace fs = std::filesystem;

bool pathExists(const std::string& path, bool* isDir) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (isDir) *isDir = false;
        return false;
    }
    if (isDir) *isDir = S_ISDIR(st.st_mode);
    return true;
}

bool directoryExists(const fs::path& url) {
    std::error_code ec;
    return fs::is_directory(url, ec) && !ec;
}

}  // namespace tesk
