#pragma once

// What a machine's settings may be on this host: the CPU count and memory
// bounds the hypervisor allows, and the MAC address form it accepts. The
// command-line program and the server check user values against these
// before anything is written; the bounds are read once per process.

#include <cstdint>
#include <string>

namespace tesk {

class MachineLimits {
public:
    static int64_t minCPU();
    static int64_t maxCPU();
    static uint64_t minMemory();  // MiB
    static uint64_t maxMemory();  // MiB
    static bool isValidCPU(int32_t count);
    static bool isValidMemory(int32_t mebibytes);
    // Six colon-separated pairs of hex digits, either case.
    static bool isValidMacAddress(const std::string& text);
};

}  // namespace tesk
