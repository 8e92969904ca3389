#pragma once

// The older single-file form of a machine's or an image's config.json, which
// still carries the hardware model and machine identifier.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Virtualization/VZMACAddress.hpp"
#include "TeskEngineCore/VM/Mount.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"

namespace tesk {

struct VMProperties {
    std::string UID;
    std::vector<uint8_t> hardwareModel;
    std::vector<uint8_t> machineIdentifier;
    bool installed = false;
    std::filesystem::path vmDataDirURL;         // not stored
    std::filesystem::path diskURL;              // not stored
    std::filesystem::path auxDiskURL;           // not stored
    std::filesystem::path vmPropertiesFileURL;  // not stored
    platform::VZMACAddress macAddress;          // not stored
    uint64_t diskSizeGB = VMDefaults::diskSizeGB;
    int64_t cpuCount = VMDefaults::cpu;
    uint64_t memorySizeMB = VMDefaults::memory;
    uint64_t memorySize = VMDefaults::memory << 20;
    std::string name = "default-vm";  // not stored
    std::string restoreImage = "default";
    std::optional<std::filesystem::path> restoreImageURL;  // not stored
    std::optional<std::string> vmMetadata;                 // not stored
    bool graphicalConsole = false;
    int64_t displayWidth = VMDefaults::displayWidth;
    int64_t displayHeight = VMDefaults::displayHeight;
    int64_t displayDPI = VMDefaults::displayDPI;
    bool serialConsole = true;
    bool bootMacOSRecovery = false;                    // not stored
    std::vector<std::filesystem::path> attachedDisks;  // not stored
    std::optional<std::vector<Mount>> mounts = std::vector<Mount>{};
    std::optional<std::string> version;

    VMProperties();

    static const std::filesystem::path& defaultDataDirURL();

    nlohmann::json toJSON() const;
    static VMProperties fromJSON(const nlohmann::json& object);
    std::string encoded() const;

    static VMProperties readVMProperties(const std::filesystem::path& vmPropertiesFileURL);
    // Writes to the record's vmPropertiesFileURL through a temporary file;
    // on failure prints "Error writing VM Properties file for <name>" and
    // raises.
    static void writeVMProperties(const VMProperties& vmProperties);
};

}  // namespace tesk
