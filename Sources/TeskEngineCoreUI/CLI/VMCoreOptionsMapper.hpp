#pragma once

// Turns the parsed editable group into the overrides the bundle layer merges
// into a machine's stored configuration (the per-start group maps itself:
// VMStartOptions::overrides).

#include "TeskEngineCore/VM/UserVMProperties.hpp"
#include "TeskEngineCoreUI/CLI/VMEditableCommonOptions.hpp"

namespace tesk {

struct VMCoreOptionsMapper {
    // Display size and density, MAC address and metadata when given.
    static UserVMProperties mapEditableOptionsToUserVMProperties(const VMEditableCommonOptions& commonOptions);
};

}  // namespace tesk
