#pragma once

// The configuration of one machine: what its bundle's config.json stores plus
// the settings that only one run of the machine uses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Virtualization/VZMACAddress.hpp"
#include "TeskEngineCore/VM/MachineSettings.hpp"
#include "TeskEngineCore/VM/Mount.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"

namespace tesk {

// The settings it shares with the image's configuration are MachineSettings,
// stored under their current keys.
struct VMRuntimeConfiguration : MachineSettings {
    static constexpr const char* attachedDiskExtension = "aimg";
    static constexpr const char* pipeInName = "pipe-in";
    static constexpr const char* pipeOutName = "pipe-out";

    std::string name;                                      // per run: the bundle directory's last component
    std::optional<std::filesystem::path> restoreImageURL;  // per run
    std::optional<std::string> vmMetadata;
    bool disableGraphicalConsole = VMDefaults::disableGraphicalConsole;  // per run
    bool recovery = VMDefaults::recovery;                                // per run
    std::optional<uint16_t> vncPort;                                     // per run
    platform::VZMACAddress macAddress;
    std::optional<std::string> netInterface;           // per run
    std::vector<std::filesystem::path> attachedDisks;  // per run
    std::vector<Mount> mounts;
    std::filesystem::path vmDataDirURL;  // per run

    // Defaults, a new UID and a new random MAC address; the bundle directory
    // is the given one or the data directory plus the name.
    explicit VMRuntimeConfiguration(std::string name,
                                    std::optional<std::filesystem::path> vmDataDirURL = std::nullopt);

    // Every setting given; the bundle directory is the given one or the data
    // directory plus the name. Refuses a memory size of 2^44 MB or more
    // (VirtualMachineValidationError) and an unparsable MAC address text
    // (VirtualMachineError::invalidMACAddress).
    VMRuntimeConfiguration(std::string name, uint64_t diskSizeGB, int64_t cpu, uint64_t memorySizeMB,
                           std::string restoreImage, std::optional<std::filesystem::path> restoreImageURL,
                           std::optional<std::string> vmMetadata, bool disableGraphicalConsole, int64_t displayWidth,
                           int64_t displayHeight, int64_t displayDPI, bool dynamicResolution, bool recovery,
                           std::vector<Mount> mounts, std::optional<std::string> macAddress,
                           std::optional<uint16_t> vncPort, std::optional<std::string> netInterface,
                           std::optional<std::filesystem::path> vmDataDirURL = std::nullopt);

    nlohmann::json toJSON() const;
    // Decodes config.json; name and directory are placeholders (the UID)
    // until read() sets them from the file's location.
    static VMRuntimeConfiguration fromJSON(const nlohmann::json& object);
    // Compact, sorted keys.
    std::string encoded() const;

    static VMRuntimeConfiguration read(const std::filesystem::path& url);
    // Writes config.json over itself in place: the runner's lock lives on its
    // inode. The whole record is encoded before the file is touched.
    void save() const;

    std::filesystem::path configURL() const { return vmDataDirURL / VMBundle::configFileName; }
    std::filesystem::path diskURL() const { return vmDataDirURL / VMBundle::diskFileName; }
    std::filesystem::path diskAuxURL() const { return vmDataDirURL / VMBundle::diskAuxFileName; }

private:
    VMRuntimeConfiguration();
};

}  // namespace tesk
