#pragma once

// The running program's main bundle, found from its own executable's path:
// an executable at X.app/Contents/MacOS/name belongs to the bundle X.app; any
// other executable's bundle is the directory that holds it.

#include <filesystem>

namespace tesk::platform {

class MainBundle {
public:
    static std::filesystem::path bundleURL();
    static std::filesystem::path executableURL();
    // The rule above, for any executable path.
    static std::filesystem::path bundleURLForExecutable(const std::filesystem::path& executable);
};

}  // namespace tesk::platform
