#pragma once

// Settings of the simulated virtualization platform: virtualization.json in
// the platform home. Host facts the system gates on (the platform's version,
// CPU and memory limits, bridgeable interfaces), where the simulated network
// writes its lease and ARP lines, the simulated guest's script and injected
// failures. Every hook is off unless the file (or an in-process override)
// turns it on.
//
// virtualization.json (every member optional):
//   "hostPlatformVersion": "14.0.0"
//   "limits": {"minimumCPUCount", "maximumCPUCount",
//              "minimumMemorySize", "maximumMemorySize"}   (bytes)
//   "bridgedInterfaces": [{"identifier": "en0", "localizedDisplayName": "Ethernet"}]
//   "networkStateDirectory": where the simulated host keeps its lease file
//       and ARP table, the engine's own (default: "network" in the platform
//       home)
//   "dhcpLeasesFile", "arpTableFile": paths (default: in networkStateDirectory)
//   "networkLockWaitMs": how long a writer of those files waits for their
//       lock (default 5000)
//   "arpTool": path of the host's ARP tool (default: the simulated host's
//       own, which prints arpTableFile)
//   "leaseDelayMs": how long a NAT machine runs before its lease appears
//   "ipv4Subnet": first three octets of the simulated addresses ("192.168.64")
//   "guest": the simulated guest's script (see VZSimulatedGuest.hpp)
//   "faults": {"start"|"stop"|"pause"|"resume"|"requestStop"|"validate"|
//              "auxiliaryStorage": {"error": text, "delayMs": n}}

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk::platform {

struct VZSettings {
    struct Version {
        int64_t majorVersion = 14;
        int64_t minorVersion = 0;
        int64_t patchVersion = 0;
        // "14.1" -> 14, 1, 0; nullopt unless one to three dot-separated
        // decimal numbers.
        static std::optional<Version> parse(const std::string& text);
        std::string string() const;  // "14.1.0"
        auto operator<=>(const Version&) const = default;
    };

    struct Limits {
        std::optional<int64_t> minimumCPUCount;
        std::optional<int64_t> maximumCPUCount;
        std::optional<uint64_t> minimumMemorySize;
        std::optional<uint64_t> maximumMemorySize;
    };

    struct BridgedInterface {
        std::string identifier;
        std::string localizedDisplayName;
    };

    // An injected failure of one platform operation: the operation waits
    // `delay`, then fails with `error` when it is set.
    struct Fault {
        std::optional<std::string> error;
        std::chrono::milliseconds delay{0};
    };

    Version hostPlatformVersion;
    Limits limits;
    std::vector<BridgedInterface> bridgedInterfaces;
    std::filesystem::path networkStateDirectory;
    std::filesystem::path dhcpLeasesFile;
    std::filesystem::path arpTableFile;
    std::chrono::milliseconds networkLockWait{5000};
    // Empty: the simulated host's own tool.
    std::filesystem::path arpTool;
    std::chrono::milliseconds leaseDelay{0};
    std::string ipv4Subnet = "192.168.64";
    nlohmann::json guest = nlohmann::json::object();
    // Keyed by operation: "start", "stop", "pause", "resume", "requestStop",
    // "validate", "auxiliaryStorage".
    std::map<std::string, Fault> faults;

    // The in-process override when one is set, else virtualization.json of
    // the platform home, read anew on every call. Throws std::runtime_error
    // naming the file when it cannot be read or a member has the wrong type.
    static VZSettings current();
    // nullopt goes back to the file.
    static void setOverride(std::optional<VZSettings> settings);

    // Defaults for what the object lacks; the lease and ARP files default
    // into networkStateDirectory.
    static VZSettings fromJSON(const nlohmann::json& object);
    nlohmann::json toJSON() const;

    // The fault of an operation, or nullopt when none is set.
    std::optional<Fault> fault(const std::string& operation) const;
};

}  // namespace tesk::platform
