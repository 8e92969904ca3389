#pragma once

// The configuration file of a stored image: the hardware settings a machine
// made from it starts with, and a version identifier of its content.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/VM/MachineSettings.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"

namespace tesk {

struct VMRuntimeConfiguration;

// The stored settings are MachineSettings, under their current keys.
struct ImageConfiguration : MachineSettings {
    std::filesystem::path vmDataDirURL;                    // not stored
    std::optional<std::filesystem::path> restoreImageURL;  // not stored
    std::optional<std::string> version;

    // Defaults and a new UID; the directory is the placeholder default-vm.
    ImageConfiguration();
    // The image part of a machine's configuration.
    explicit ImageConfiguration(const VMRuntimeConfiguration& machine);

    nlohmann::json toJSON() const;
    static ImageConfiguration fromJSON(const nlohmann::json& object);
    std::string encoded() const;

    static ImageConfiguration read(const std::filesystem::path& url);
    std::filesystem::path fileURL() const { return vmDataDirURL / VMBundle::configFileName; }
    // Both replace the file through a temporary file and a rename.
    void save() const;
    void save(const std::filesystem::path& url) const;
};

}  // namespace tesk
