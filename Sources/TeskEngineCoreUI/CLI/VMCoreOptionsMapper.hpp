#pragma once

// Turns parsed option groups into the overrides the bundle layer merges into
// a machine's stored configuration.

#include <filesystem>
#include <vector>

#include "TeskEngineCore/VM/Mount.hpp"
#include "TeskEngineCore/VM/UserVMProperties.hpp"
#include "TeskEngineCoreUI/CLI/VMCommonOptions.hpp"
#include "TeskEngineCoreUI/CLI/VMEditableCommonOptions.hpp"

namespace tesk {

struct VMCoreOptionsMapper {
    // Display size and density, MAC address and metadata when given.
    static UserVMProperties mapEditableOptionsToUserVMProperties(const VMEditableCommonOptions& commonOptions);

    // The three flags always, VNC port and interface when given, the mounts
    // and attached disks as passed (the group's own mount texts are not read).
    static UserVMProperties mapVMStartOptionsToUserVMProperties(const VMCommonOptions& commonOptions,
                                                                const std::vector<Mount>& mounts,
                                                                const std::vector<std::filesystem::path>& attachedDisks);
};

}  // namespace tesk
