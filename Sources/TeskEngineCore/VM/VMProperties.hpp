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
#include "TeskEngineCore/VM/MachineSettings.hpp"
#include "TeskEngineCore/VM/Mount.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"

namespace tesk {

// The settings it shares with the current records are MachineSettings under
// the older keys: the CPU count is "cpuCount", and there is no
// dynamicResolution (the field is kept but never stored).
struct VMProperties : MachineSettings {
    std::vector<uint8_t> hardwareModel;
    std::vector<uint8_t> machineIdentifier;
    std::filesystem::path vmDataDirURL;         // not stored
    std::filesystem::path diskURL;              // not stored
    std::filesystem::path auxDiskURL;           // not stored
    std::filesystem::path vmPropertiesFileURL;  // not stored
    platform::VZMACAddress macAddress;          // not stored
    std::string name = "default-vm";            // not stored
    std::optional<std::filesystem::path> restoreImageURL;  // not stored
    std::optional<std::string> vmMetadata;                 // not stored
    bool graphicalConsole = false;
    bool serialConsole = true;
    bool bootMacOSRecovery = false;                    // not stored
    std::vector<std::filesystem::path> attachedDisks;  // not stored
    std::optional<std::vector<Mount>> mounts = std::vector<Mount>{};
    std::optional<std::string> version;

    VMProperties();

    // The older form's name of `cpu`.
    int64_t& cpuCount() { return cpu; }
    int64_t cpuCount() const { return cpu; }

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
