#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

#include "Platform/Host/HostInfo.hpp"
#include "TeskEngine/BuildVersion.hpp"
#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Command/Command.hpp"
#include "TeskEngineCore/GlobalConfig.hpp"

namespace tesk::Command {

namespace {

bool isValidUTF8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string Info::getOSVersion() {
    // The name users know the system by, not the kernel release.
    if (auto name = platform::ProcessInfo::operatingSystemDisplayName(); !name.empty()) return name;
    auto v = platform::ProcessInfo::operatingSystemVersion();
    return platform::ProcessInfo::operatingSystemName() + " " + std::to_string(v.majorVersion) + "." +
           std::to_string(v.minorVersion) + "." + std::to_string(v.patchVersion);
}

std::string Info::getProcessorInfo() {
    size_t size = 0;
    if (platform::sysctlbyname("machdep.cpu.brand_string", nullptr, &size) != 0) size = 0;
    std::vector<char> buffer(size, 0);
    if (size > 0 && platform::sysctlbyname("machdep.cpu.brand_string", buffer.data(), &size) != 0) return "";
    std::string text(buffer.data(), std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin());
    if (!isValidUTF8(text)) return "Unknown Processor";
    return text;
}

void Info::run() {
    const auto& config = GlobalConfig::shared();
    std::cout << "Operating System: " << getOSVersion() << "\n"
              << "Processor Info: " << getProcessorInfo() << "\n"
              << "Data Directory: " << config.teskDirURL.string() << "\n"
              << "Version: " << buildVersion << "\n"
              << "\n"
              << std::flush;
    SystemService::validateServerRunning(config.socketPath);
    std::cout << "Server listening on " << config.socketPath << "\n" << std::flush;
}

void Info::configure(CLI::App& parent, Registry& registry) {
    auto* info = parent.add_subcommand("info", "Display Tesk Engine information.");
    info->set_help_flag("-h,--help", "Show help information.");
    registry.setAction(info, [] { run(); });
}

}  // namespace tesk::Command
