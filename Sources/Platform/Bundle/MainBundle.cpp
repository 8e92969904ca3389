/*
 * Finds the directory or .app bundle that the running executable belongs to and reads text values
 * from its property list. The bundle path and the parsed dictionary are each worked out once, on
 * first use, and kept in function-local statics. A key lookup goes through the cached dictionary,
 * which is itself read from the cached path, so a change to the file on disk is not seen until the
 * program restarts.
 */
#include "Platform/Bundle/MainBundle.hpp"

#include <fstream>
#include <sstream>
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

std::optional<PlistDictionary> MainBundle::infoDictionaryOfBundle(const std::filesystem::path& bundle) {
    std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return PropertyList::parse(text.str());
}

std::optional<PlistDictionary> MainBundle::infoDictionary() {
    static const std::optional<PlistDictionary> dictionary = infoDictionaryOfBundle(bundleURL());
    return dictionary;
}

std::optional<std::string> MainBundle::objectForInfoDictionaryKey(const std::string& key) {
    auto dictionary = infoDictionary();
    if (!dictionary) return std::nullopt;
    auto it = dictionary->find(key);
    if (it == dictionary->end()) return std::nullopt;
    // A value that is not text gives nullopt, just as a missing key does.
    if (const auto* text = it->second.get<std::string>()) return *text;
    return std::nullopt;
}

}  // namespace tesk::platform
