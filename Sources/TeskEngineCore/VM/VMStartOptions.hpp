#pragma once

// The per-start settings of a machine as one record. The command line's
// option group parses into it, the start request and the runner's command
// line carry it, and the runner's parser reads it back into it; a setting
// added here is added to all of them. Neither the record nor the resolution
// below checks more than the value forms: the callers check the host's
// interfaces and versions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/Mount.hpp"
#include "TeskEngineCore/VM/UserVMProperties.hpp"
#include "TeskEngineCore/VM/VMPropertiesHandler.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

struct VMStartOptions {
    bool disableGraphicalConsole = false;
    bool enableDynamicResolution = false;
    bool recovery = false;
    std::optional<uint16_t> vncPort;
    std::vector<std::string> mounts;  // raw "<src>:<dst>", in command-line order
    std::optional<std::string> netInterface;

    bool operator==(const VMStartOptions&) const = default;

    // The settings a resolved configuration starts with; each mount as
    // "<src>:<dst>" (its tag stays behind), the only place that writes that
    // text.
    static VMStartOptions of(const VMRuntimeConfiguration& configuration);

    // The overrides of a start: the three flags always, VNC port and
    // interface when given, the mounts and attached disks as passed (the
    // record's own mount texts are not read here).
    UserVMProperties overrides(const std::vector<Mount>& parsedMounts,
                               const std::vector<std::filesystem::path>& attachedDisks) const;

    // A readable rendering of the six values, for logs and breadcrumbs.
    std::string description() const;
};

// A start of the named machine as both the command line and the runner
// resolve it: the bundle converted from the older form when it is one, the
// mount texts parsed (MountError), and the options merged into what the
// bundle stores. Writes nothing beyond the conversion.
VMPropertiesHandler::Result resolveStart(const GlobalConfig& layout, const std::string& name,
                                         const VMStartOptions& options,
                                         const std::vector<std::filesystem::path>& attachedDisks = {});

}  // namespace tesk
