/*
 * Tests a path with stat, which follows links: a dangling link counts as missing, like any other
 * stat failure.
 */
#include "TeskEngineCore/Foundation/PathChecks.hpp"

#include <sys/stat.h>

namespace tesk {

bool pathExists(const std::string& path, bool* isDir) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (isDir) *isDir = false;
        return false;
    }
    if (isDir) *isDir = S_ISDIR(st.st_mode);
    return true;
}

}  // namespace tesk
