#pragma once

// Finds the machine's IP address on the host: DHCP leases for the shared NAT
// network, the ARP table when bridged. Callers that arrive while a lookup is
// pending or running share it; a lookup that fails or misses gives the last
// address found.

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk::runvz {

enum class ResolverStrategy { arp, dhcp };

class VirtualMachineIPResolver {
public:
    // Hardware address (normalised text) to IP address.
    using Entries = std::map<std::string, std::string>;

    // What a lookup reads on the host.
    class Source {
    public:
        virtual ~Source() = default;
        // nullopt when the leases cannot be read or parsed.
        virtual std::optional<Entries> dhcpEntries() = 0;
        virtual Entries arpEntries() = 0;
    };

    // The process's resolver on the host's leases file and ARP tool.
    static VirtualMachineIPResolver& shared();

    explicit VirtualMachineIPResolver(std::shared_ptr<Source> source);

    // Never fails.
    std::optional<std::string> resolve(const std::string& macAddress, ResolverStrategy strategy);

    // Callers waiting for a running lookup to finish.
    std::size_t waitingCallers() const;

private:
    std::optional<std::string> lookup(const std::string& macAddress, ResolverStrategy strategy,
                                      const std::optional<std::string>& fallback);

    std::shared_ptr<Source> source_;
    mutable std::mutex mutex_;
    std::size_t waiting_ = 0;
    // Set while a lookup runs; every caller meanwhile waits on it.
    std::optional<std::shared_future<std::optional<std::string>>> resolving_;
    std::optional<std::string> cached_;
};

// The start-up lookup: up to 30 tries, each miss followed by a pause of one
// second. pause returns false when it was interrupted.
struct StartupIPLookup {
    static constexpr int maxAttempts = 30;
    using Pause = std::function<bool(std::chrono::seconds)>;

    static void run(VirtualMachineIPResolver& resolver, const std::string& macAddress, ResolverStrategy strategy,
                    const std::shared_ptr<Logger>& logger, const Pause& pause);
};

}  // namespace tesk::runvz
