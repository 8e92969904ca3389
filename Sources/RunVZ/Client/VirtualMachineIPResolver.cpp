#include "RunVZ/Client/VirtualMachineIPResolver.hpp"

namespace tesk::runvz {

VirtualMachineIPResolver::VirtualMachineIPResolver(std::shared_ptr<Source> source) : source_(std::move(source)) {}

std::optional<std::string> VirtualMachineIPResolver::resolve(const std::string& macAddress, ResolverStrategy strategy) {
    std::promise<std::optional<std::string>> promise;
    std::optional<std::string> fallback;
    {
        std::unique_lock lock(mutex_);
        if (resolving_) {
            // Waited on without the lock, so that others can join too.
            auto running = *resolving_;
            ++waiting_;
            lock.unlock();
            auto result = running.get();
            lock.lock();
            --waiting_;
            return result;
        }
        resolving_ = promise.get_future().share();
        fallback = cached_;
    }
    std::optional<std::string> result = lookup(macAddress, strategy, fallback);
    {
        std::lock_guard lock(mutex_);
        cached_ = result;
        resolving_.reset();
    }
    promise.set_value(result);
    return result;
}

std::size_t VirtualMachineIPResolver::waitingCallers() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::optional<std::string> VirtualMachineIPResolver::lookup(const std::string& macAddress, ResolverStrategy strategy,
                                                            const std::optional<std::string>& fallback) {
    try {
        std::optional<Entries> entries;
        if (strategy == ResolverStrategy::dhcp) {
            entries = source_->dhcpEntries();
        } else {
            entries = source_->arpEntries();
        }
        if (!entries) return fallback;
        auto found = entries->find(macAddress);
        return found == entries->end() ? fallback : std::optional<std::string>(found->second);
    } catch (...) {
        return fallback;
    }
}

void StartupIPLookup::run(VirtualMachineIPResolver& resolver, const std::string& macAddress, ResolverStrategy strategy,
                          const std::shared_ptr<Logger>& logger, const Pause& pause) {
    for (int attempt = 1;; ++attempt) {
        logger->debug("resolving IP address; attempt: " + std::to_string(attempt));
        if (auto address = resolver.resolve(macAddress, strategy)) {
            logger->info("resolved IP address " + *address);
            return;
        }
        if (!pause(std::chrono::seconds(1))) {
            logger->error("failed to resolve IP address: the pause was interrupted");
            return;
        }
        if (attempt == maxAttempts) {
            logger->warning("did not resolve IP address within retry limit");
            return;
        }
    }
}

}  // namespace tesk::runvz
