#pragma once

// Whether something is at a path, for the checks before a command acts on a
// user's path. It follows links and reports a path it cannot examine as not
// there; it makes no promise about the path a moment later.

#include <string>

namespace tesk {

// True when anything exists at the path; isDir is filled in when given and
// does not narrow the test.
bool pathExists(const std::string& path, bool* isDir = nullptr);

}  // namespace tesk
