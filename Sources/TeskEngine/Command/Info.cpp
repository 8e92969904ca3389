/*
 * Prints details of the host and the engine, then checks that the server answers. The local
 * details are flushed before the check, so they are shown even when it throws, and the line about
 * the listening server appears only after it succeeds.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

#include "Platform/Host/HostInfo.hpp"
#include "TeskEngine/BuildVersion.hpp"
#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Command/Command.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"

namespace tesk::cli::Command {

std::string Info::getOSVersion() {
    // The name users know the system by, not the kernel release.
    if (auto name = platform::ProcessInfo::operatingSystemDisplayName(); !name.empty()) return name;
    // Fallback for a system without a display name: version parts 1, 2 and 3 give the system's
    // name followed by "1.2.3".
    auto v = platform::ProcessInfo::operatingSystemVersion();
    return platform::ProcessInfo::operatingSystemName() + " " + std::to_string(v.majorVersion) + "." +
           std::to_string(v.minorVersion) + "." + std::to_string(v.patchVersion);
}

std::string Info::getProcessorInfo() {
    size_t size = 0;
    // The first call passes no buffer and only asks for the length; the second fills a buffer of
    // that size. If the length cannot be read, the buffer stays empty.
    if (platform::sysctlbyname("machdep.cpu.brand_string", nullptr, &size) != 0) size = 0;
    std::vector<char> buffer(size, 0);
    if (size > 0 && platform::sysctlbyname("machdep.cpu.brand_string", buffer.data(), &size) != 0) return "";
    // Cuts the text at the first NUL, so the four bytes "CPU\0" give "CPU". Without a NUL the
    // whole buffer is used.
    std::string text(buffer.data(), std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin());
    if (!isValidUTF8(text)) return "Unknown Processor";
    return text;
}

void Info::run(const GlobalConfig& config) {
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
    registry.setAction(info, [&layout = registry.layout()] { run(layout.get()); });
}

}  // namespace tesk::cli::Command
