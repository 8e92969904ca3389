#pragma once

// One machine as listed, and the two state words of a listing.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Virtualization/VZMACAddress.hpp"

namespace tesk {

struct VMRuntimeConfiguration;

enum class VMStatuses { running, stopped };

inline const char* vmStatusText(VMStatuses status) { return status == VMStatuses::running ? "running" : "stopped"; }
// Exact match only.
inline std::optional<VMStatuses> vmStatusFromText(const std::string& text) {
    if (text == "running") return VMStatuses::running;
    if (text == "stopped") return VMStatuses::stopped;
    return std::nullopt;
}

struct VMDetails {
    std::string name;
    int64_t cpu;
    uint64_t memoryMB;
    std::string state;
    std::optional<std::string> ip;
    std::optional<std::string> metadata;
    int64_t displayWidth;
    int64_t displayHeight;
    int64_t displayDPI;
    platform::VZMACAddress macAddress;

    VMDetails(std::string name, std::string state, const VMRuntimeConfiguration& config,
              std::optional<std::string> ip = std::nullopt);

    // The memory as listings print it: MB followed by "M".
    std::string memoryText() const;
    // "ip" and "metadata" are written as null when absent.
    nlohmann::json toJSON() const;
};

}  // namespace tesk
