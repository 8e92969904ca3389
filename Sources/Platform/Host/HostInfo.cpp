/*
 * Answers host queries from three sources: a cpuinfo text, an os-release file and the platform
 * settings. A processor query goes from sysctlbyname through brandString to cpuInfoPath, which
 * picks the override or the default path. The file is read again for each query, so a changed path
 * takes effect at the next lookup. The path override is the only state kept here, and a mutex
 * guards it.
 */
#include "Platform/Host/HostInfo.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "Platform/Virtualization/VZSettings.hpp"

namespace tesk::platform {

namespace {

std::mutex cpuInfoMutex;
std::optional<std::filesystem::path> cpuInfoOverride;

std::filesystem::path cpuInfoPath() {
    // Returns a copy, so the lock is released before the file is opened and read.
    std::lock_guard lock(cpuInfoMutex);
    return cpuInfoOverride.value_or("/proc/cpuinfo");
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The processor's description: the first "model name" of the cpuinfo file,
// else its "Hardware" or "Processor" line (some ARM kernels), else nothing.
std::optional<std::string> brandString() {
    std::ifstream in(cpuInfoPath(), std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    std::optional<std::string> fallback;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto key = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (key == "model name") return value;
        // The first of these lines is kept, but the scan goes on because a later "model name"
        // still wins.
        if ((key == "Hardware" || key == "Processor") && !fallback) fallback = value;
    }
    return fallback;
}

}  // namespace

void setCPUInfoPath(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(cpuInfoMutex);
    cpuInfoOverride = std::move(path);
}

// The simulated host is a Mac whatever the kernel is.
std::string ProcessInfo::operatingSystemName() { return "macOS"; }

std::string ProcessInfo::operatingSystemDisplayName(const std::string& osReleasePath) {
    std::ifstream in(osReleasePath);
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        // Shell-style quoting: one pair of quotes, backslash escapes inside.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            std::string unquoted;
            for (size_t i = 1; i + 1 < value.size(); ++i) {
                // The bound keeps a backslash right before the closing quote as a plain character.
                // Elsewhere it is dropped and the next character taken literally: "a\"b" becomes
                // a"b.
                if (value[i] == '\\' && i + 2 < value.size()) ++i;
                unquoted += value[i];
            }
            value = unquoted;
        }
        values[line.substr(0, equals)] = value;
    }
    // operator[] yields an empty string for an absent key, so absent and empty entries are treated
    // alike. An unreadable file therefore ends in an empty name.
    if (!values["PRETTY_NAME"].empty()) return values["PRETTY_NAME"];
    std::string name = values["NAME"], version = values["VERSION"];
    return name.empty() || version.empty() ? name : name + " " + version;
}

OperatingSystemVersion ProcessInfo::parseVersion(const std::string& release) {
    OperatingSystemVersion v;
    int64_t* parts[] = {&v.majorVersion, &v.minorVersion, &v.patchVersion};
    size_t pos = 0;
    for (auto* part : parts) {
        size_t start = pos;
        int64_t n = 0;
        // Twelve digits at most keep n within int64_t. A thirteenth digit is not a dot, so it ends
        // the parsing below.
        while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9' && pos - start < 12) {
            n = n * 10 + (release[pos] - '0');
            ++pos;
        }
        // Parts not reached keep their zero: "14" gives 14, 0, 0, and a text without leading
        // digits gives all zeros.
        if (pos == start) break;
        *part = n;
        if (pos >= release.size() || release[pos] != '.') break;
        ++pos;
    }
    return v;
}

// Version gates ask the platform's settings, never the kernel.
OperatingSystemVersion ProcessInfo::operatingSystemVersion() {
    auto v = VZSettings::current().hostPlatformVersion;
    return {v.majorVersion, v.minorVersion, v.patchVersion};
}

int sysctlbyname(const char* name, void* buffer, size_t* size) {
    if (!name || !size || std::strcmp(name, "machdep.cpu.brand_string") != 0) {
        errno = ENOENT;
        return -1;
    }
    auto brand = brandString();
    if (!brand) {
        errno = ENOENT;
        return -1;
    }
    // Counts the terminating NUL, so a brand of 5 characters needs 6 bytes. c_str() supplies that
    // NUL for the copy below.
    size_t needed = brand->size() + 1;
    if (!buffer) {
        *size = needed;
        return 0;
    }
    // *size is left as the caller set it on this failure; a call with a null buffer tells the size
    // needed.
    if (*size < needed) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(buffer, brand->c_str(), needed);
    *size = needed;
    return 0;
}

}  // namespace tesk::platform
