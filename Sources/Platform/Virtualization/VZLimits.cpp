#include "Platform/Virtualization/VZLimits.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace tesk::platform {

namespace {
constexpr uint64_t kMiB = 1024ull * 1024ull;
}

int64_t VZVirtualMachineLimits::minimumAllowedCPUCount() { return 1; }

int64_t VZVirtualMachineLimits::maximumAllowedCPUCount() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) online = static_cast<long>(std::thread::hardware_concurrency());
    return std::max<int64_t>(1, online);
}

uint64_t VZVirtualMachineLimits::minimumAllowedMemorySize() { return 128 * kMiB; }

uint64_t VZVirtualMachineLimits::maximumAllowedMemorySize() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return minimumAllowedMemorySize();
    uint64_t total = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    return std::max(total, minimumAllowedMemorySize());
}

}  // namespace tesk::platform
