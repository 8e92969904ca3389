#pragma once

// Settings given when a machine is created by the run command or edited.
// Texts stay as typed: nothing is normalised or decoded here.

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace tesk {

struct VMEditableCommonOptions {
    std::optional<std::string> macAddress;
    std::optional<std::string> metadata;
    std::optional<int64_t> displayWidth;
    std::optional<int64_t> displayHeight;
    std::optional<int64_t> displayDPI;

    void addTo(CLI::App& app);
};

}  // namespace tesk
