#pragma once

// Finds the machine's IP address on the host: DHCP leases for the shared NAT
// network, the ARP table when bridged. Callers that arrive while a lookup is
// running share it; a lookup that fails or misses gives the last address
// found. The lookup runs on a thread of its own, so that a caller waits for
// it no longer than the caller itself may wait.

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

    using Clock = std::chrono::steady_clock;

    // Never fails. Waits for the lookup until `deadline` and only while
    // giveUp (when set) says no; a caller that stops waiting gets the last
    // address found, and the lookup goes on for the callers after it.
    std::optional<std::string> resolve(const std::string& macAddress, ResolverStrategy strategy,
                                       Clock::time_point deadline = Clock::time_point::max(),
                                       const std::function<bool()>& giveUp = {});

    // Callers waiting for a running lookup to finish.
    std::size_t waitingCallers() const;

private:
    using Result = std::optional<std::string>;
    // Shared with the lookup's thread, which may outlive the resolver.
    struct State {
        std::mutex mutex;
        std::size_t waiting = 0;
        // Set while a lookup runs; every caller meanwhile waits on it.
        std::optional<std::shared_future<Result>> resolving;
        Result cached;
    };
    static Result lookup(Source& source, const std::string& macAddress, ResolverStrategy strategy,
                         const Result& fallback);

    std::shared_ptr<Source> source_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The start-up lookup: up to 30 tries, each miss followed by a pause of one
// second. pause returns false when it was interrupted. A try waits for the
// lookup at most attemptLimit; one that takes longer counts as a miss.
struct StartupIPLookup {
    static constexpr int maxAttempts = 30;
    static constexpr std::chrono::milliseconds defaultAttemptLimit{5000};
    using Pause = std::function<bool(std::chrono::seconds)>;

    static void run(VirtualMachineIPResolver& resolver, const std::string& macAddress, ResolverStrategy strategy,
                    const std::shared_ptr<Logger>& logger, const Pause& pause,
                    std::chrono::milliseconds attemptLimit = defaultAttemptLimit);
};

}  // namespace tesk::runvz
