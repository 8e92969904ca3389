/*
 * Works out the processor and memory bounds of a machine by reading the settings anew at each call
 * and falling back to a constant or the host's own figures for a bound they leave unset.
 */
#include "Platform/Virtualization/VZLimits.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "Platform/Virtualization/VZSettings.hpp"

namespace tesk::platform {

namespace {
constexpr uint64_t kMiB = 1024ull * 1024ull;

int64_t hostProcessors() {
    // Either source may fail to tell (-1 from sysconf, 0 from the thread library), hence the floor
    // of one below.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) online = static_cast<long>(std::thread::hardware_concurrency());
    return std::max<int64_t>(1, online);
}

uint64_t hostMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // 128 MiB is also the default minimum, so the default maximum cannot fall under it.
    if (pages <= 0 || pageSize <= 0) return 128 * kMiB;
    return std::max(static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize), 128 * kMiB);
}
}  // namespace

// The settings may narrow or widen what the host offers (tests of limits).
int64_t VZVirtualMachineLimits::minimumAllowedCPUCount() {
    return VZSettings::current().limits.minimumCPUCount.value_or(1);
}

int64_t VZVirtualMachineLimits::maximumAllowedCPUCount() {
    return VZSettings::current().limits.maximumCPUCount.value_or(hostProcessors());
}

uint64_t VZVirtualMachineLimits::minimumAllowedMemorySize() {
    return VZSettings::current().limits.minimumMemorySize.value_or(128 * kMiB);
}

uint64_t VZVirtualMachineLimits::maximumAllowedMemorySize() {
    return VZSettings::current().limits.maximumMemorySize.value_or(hostMemory());
}

}  // namespace tesk::platform
