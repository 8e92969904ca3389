#pragma once

// The running program's main bundle, found from its own executable's path:
// an executable at X.app/Contents/MacOS/name belongs to the bundle X.app; any
// other executable's bundle is the directory that holds it.

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/SystemConfiguration/PropertyList.hpp"

namespace tesk::platform {

class MainBundle {
public:
    static std::filesystem::path bundleURL();
    static std::filesystem::path executableURL();
    // The rule above, for any executable path.
    static std::filesystem::path bundleURLForExecutable(const std::filesystem::path& executable);

    static constexpr const char* bundleNameKey = "CFBundleName";
    // The bundle's Contents/Info.plist; nullopt when it has none or it does
    // not parse.
    static std::optional<PlistDictionary> infoDictionary();
    static std::optional<PlistDictionary> infoDictionaryOfBundle(const std::filesystem::path& bundle);
    // A text value of the main bundle's information dictionary.
    static std::optional<std::string> objectForInfoDictionaryKey(const std::string& key);
};

}  // namespace tesk::platform
