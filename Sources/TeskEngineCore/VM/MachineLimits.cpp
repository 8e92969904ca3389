/*
 * Checks settings against the host's bounds, which the platform layer supplies and function-local
 * statics keep after the first call; C++ makes that first initialization safe between threads.
 */
#include "TeskEngineCore/VM/MachineLimits.hpp"

#include "Platform/Virtualization/VZLimits.hpp"
#include "Platform/Virtualization/VZMACAddress.hpp"

namespace tesk {

int64_t MachineLimits::minCPU() {
    static const int64_t v = platform::VZVirtualMachineLimits::minimumAllowedCPUCount();
    return v;
}
int64_t MachineLimits::maxCPU() {
    static const int64_t v = platform::VZVirtualMachineLimits::maximumAllowedCPUCount();
    return v;
}
uint64_t MachineLimits::minMemory() {
    // Bytes become MiB, rounded down: 4294967296 / 1048576 is 4096.
    static const uint64_t v = platform::VZVirtualMachineLimits::minimumAllowedMemorySize() / (1ull << 20);
    return v;
}
uint64_t MachineLimits::maxMemory() {
    static const uint64_t v = platform::VZVirtualMachineLimits::maximumAllowedMemorySize() / (1ull << 20);
    return v;
}

// Both bounds are themselves allowed.
bool MachineLimits::isValidCPU(int32_t count) { return minCPU() <= count && count <= maxCPU(); }

bool MachineLimits::isValidMemory(int32_t mebibytes) {
    // Turned away before the cast, which would make -1 into 2^64 - 1.
    if (mebibytes < 0) return false;
    auto v = static_cast<uint64_t>(mebibytes);
    return minMemory() <= v && v <= maxMemory();
}

bool MachineLimits::isValidMacAddress(const std::string& text) {
    return platform::VZMACAddress::fromString(text).has_value();
}

}  // namespace tesk
