#pragma once

// The per-start settings of a machine. The launchers write them as runner
// flags and the runner reads them back with this same group, so both sides
// always agree on names and forms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tesk {

struct VMCommonOptions {
    bool disableGraphicalConsole = false;
    bool enableDynamicResolution = false;
    bool recovery = false;
    std::optional<uint16_t> vncPort;
    std::vector<std::string> mounts;  // raw "<src>:<dst>", in command-line order
    std::optional<std::string> netInterface;

    // Declares the options on the command, in field order. The group itself
    // checks nothing beyond the value forms.
    void addTo(CLI::App& app);

    // A readable rendering of the six values, for logs and breadcrumbs.
    std::string description() const;
};

}  // namespace tesk
