#pragma once

// A machine's hardware model and machine identifier: metadata.json.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk {

struct ImageMetadata {
    std::vector<uint8_t> hardwareModel;
    std::vector<uint8_t> machineIdentifier;

    ImageMetadata() = default;
    ImageMetadata(std::vector<uint8_t> hardwareModel, std::vector<uint8_t> machineIdentifier)
        : hardwareModel(std::move(hardwareModel)), machineIdentifier(std::move(machineIdentifier)) {}

    nlohmann::json toJSON() const;
    static ImageMetadata fromJSON(const nlohmann::json& object);
    // Compact, sorted keys.
    std::string encoded() const;

    // The URL of the file itself, not of its bundle.
    static ImageMetadata read(const std::filesystem::path& url);
    // Replaces the file through a temporary file, so that a failed write
    // never leaves a machine without its identity.
    void save(const std::filesystem::path& url) const;

    // The data representation of a newly made machine identifier.
    static std::vector<uint8_t> newMachineIdentifier();

    bool operator==(const ImageMetadata&) const = default;
};

}  // namespace tesk
