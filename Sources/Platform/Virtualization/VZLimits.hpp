#pragma once

// Class-level limits of a virtual machine configuration, as the host's
// virtualization framework reports them.

#include <cstdint>

namespace tesk::platform {

struct VZVirtualMachineLimits {
    // At least one processor; at most what the host has.
    static int64_t minimumAllowedCPUCount();
    static int64_t maximumAllowedCPUCount();
    // In bytes: 128 MiB up to the host's physical memory.
    static uint64_t minimumAllowedMemorySize();
    static uint64_t maximumAllowedMemorySize();
};

}  // namespace tesk::platform
