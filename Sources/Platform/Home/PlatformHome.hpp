#pragma once

// The stand-ins' own home: settings and state of the simulated platform
// (machine and guest scripts, window test hooks, lease and ARP files,
// pasteboard, guest event files) live in $XDG_DATA_HOME/tesk-platform, so a
// runner whose environment carries only the XDG homes still finds them.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tesk::platform {

// $XDG_DATA_HOME/tesk-platform, else $HOME/.local/share/tesk-platform.
// Not created here.
std::filesystem::path platformHome();

// The JSON object in platformHome()/<fileName>; an empty object when the file
// is missing. Throws std::runtime_error naming the file when it cannot be read
// or is not a JSON object: a test hook that does not parse must not be taken
// for "off".
nlohmann::json readPlatformSettings(const std::string& fileName);

}  // namespace tesk::platform
