#pragma once

// Whether something is at a path, for the checks before a command acts on a
// user's path. Both follow links and report a path they cannot examine as
// not there; they make no promise about the path a moment later.

#include <filesystem>
#include <string>

namespace tesk {

// True when anything exists at the path; isDir is filled in when given and
// does not narrow the test.
bool pathExists(const std::string& path, bool* isDir = nullptr);
bool directoryExists(const std::filesystem::path& url);

}  // namespace tesk
