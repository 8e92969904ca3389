#include "Platform/Bundle/MainBundle.hpp"

#include <system_error>

namespace tesk::platform {

std::filesystem::path MainBundle::executableURL() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
}

std::filesystem::path MainBundle::bundleURLForExecutable(const std::filesystem::path& executable) {
    auto dir = executable.parent_path();
    auto contents = dir.parent_path();
    if (dir.filename() == "MacOS" && contents.filename() == "Contents") {
        auto bundle = contents.parent_path();
        if (bundle.extension() == ".app") return bundle;
    }
    return dir;
}

std::filesystem::path MainBundle::bundleURL() {
    static const std::filesystem::path bundle = bundleURLForExecutable(executableURL());
    return bundle;
}

}  // namespace tesk::platform
