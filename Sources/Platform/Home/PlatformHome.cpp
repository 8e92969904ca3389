/*
 * Resolves the data directory from the environment afresh on each call and reads JSON settings
 * files beneath it.
 */
#include "Platform/Home/PlatformHome.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tesk::platform {

std::filesystem::path platformHome() {
    // An empty variable counts as unset. With both XDG_DATA_HOME and HOME empty the result is
    // /.local/share/tesk-platform.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        return std::filesystem::path(xdg) / "tesk-platform";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".local/share/tesk-platform";
}

nlohmann::json readPlatformSettings(const std::string& fileName) {
    const auto path = platformHome() / fileName;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return nlohmann::json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read platform settings " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, a syntax error gives a discarded value, so bad JSON and a valid
    // non-object such as [1] share one error.
    auto value = nlohmann::json::parse(text.str(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        throw std::runtime_error("Platform settings " + path.string() + " are not a JSON object");
    }
    return value;
}

}  // namespace tesk::platform
