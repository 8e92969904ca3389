#pragma once

// What the user or a request asks for on one occasion; an absent setting
// keeps what is stored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/VM/Mount.hpp"

namespace tesk {

struct UserVMProperties {
    std::optional<int64_t> cpu;
    std::optional<uint64_t> memory;  // MB
    std::optional<bool> disableGraphicalConsole;
    std::optional<int64_t> displayWidth;
    std::optional<int64_t> displayHeight;
    std::optional<int64_t> displayDPI;
    std::optional<bool> dynamicResolution;
    std::optional<std::string> macAddress;
    std::optional<bool> recovery;
    std::optional<std::string> metadata;
    std::optional<uint64_t> diskSizeGB;
    std::optional<std::string> restoreImage;
    std::optional<uint16_t> vncPort;
    std::optional<std::string> netInterface;
    std::optional<std::vector<Mount>> mounts;
    std::optional<std::vector<std::filesystem::path>> attachedDisks;
};

}  // namespace tesk
