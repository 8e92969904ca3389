#pragma once

// Facts about the host: the operating system (name and version, as the
// process information reports them: the simulated platform's, from its
// settings) and kernel values looked up by name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tesk::platform {

struct OperatingSystemVersion {
    int64_t majorVersion = 0;
    int64_t minorVersion = 0;
    int64_t patchVersion = 0;
};

class ProcessInfo {
public:
    // "macOS".
    static std::string operatingSystemName();
    // The settings' hostPlatformVersion (virtualization.json; 14.0.0 by default).
    static OperatingSystemVersion operatingSystemVersion();
    // Leading numbers of a version text: "6.1.0-18-arm64" -> 6, 1, 0.
    static OperatingSystemVersion parseVersion(const std::string& release);
    // The system's name as the os-release file gives it: PRETTY_NAME, else
    // NAME and VERSION; empty when the file says neither.
    static std::string operatingSystemDisplayName(const std::string& osReleasePath = "/etc/os-release");
};

// Looks a kernel value up by name. Known: "machdep.cpu.brand_string", the
// processor's description as a NUL-terminated text. With a null buffer only
// *size is set (the bytes needed, NUL included). Returns 0, or -1 with errno
// set (ENOENT unknown name, ENOMEM buffer too small).
int sysctlbyname(const char* name, void* buffer, size_t* size);

// Test setting: where the processor description is read from (by default
// /proc/cpuinfo).
void setCPUInfoPath(std::optional<std::filesystem::path> path);

}  // namespace tesk::platform
