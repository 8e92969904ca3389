/*
 * Turns a hardware address into an IP address, with at most one lookup running per resolver, on a
 * detached thread. resolve joins the lookup held in the shared state or starts one, then waits on
 * its future within the caller's limits. The thread stores its result before waking the waiters,
 * and that stored result also answers callers who stop waiting early. StartupIPLookup repeats
 * resolve until an address appears, its pause is interrupted or its tries run out.
 */
#include "RunVZ/Client/VirtualMachineIPResolver.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tesk::runvz {

namespace {

// The result once it is there; nullopt when the caller stops waiting first.
std::optional<std::optional<std::string>> waitFor(const std::shared_future<std::optional<std::string>>& running,
                                                  VirtualMachineIPResolver::Clock::time_point deadline,
                                                  const std::function<bool()>& giveUp) {
    using namespace std::chrono_literals;
    if (deadline == VirtualMachineIPResolver::Clock::time_point::max() && !giveUp) return running.get();
    for (;;) {
        const auto now = VirtualMachineIPResolver::Clock::now();
        // Tested before the future, so a deadline already past gives nullopt even when the result
        // is ready.
        if (now >= deadline) return std::nullopt;
        // Slices, so that a caller who gives up is noticed soon.
        const auto slice = std::min<VirtualMachineIPResolver::Clock::duration>(deadline - now, 50ms);
        if (running.wait_for(slice) == std::future_status::ready) return running.get();
        if (giveUp && giveUp()) return std::nullopt;
    }
}

}  // namespace

VirtualMachineIPResolver::VirtualMachineIPResolver(std::shared_ptr<Source> source) : source_(std::move(source)) {}

std::optional<std::string> VirtualMachineIPResolver::resolve(const std::string& macAddress, ResolverStrategy strategy,
                                                             Clock::time_point deadline,
                                                             const std::function<bool()>& giveUp) {
    std::shared_future<Result> running;
    bool joined = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->resolving) {
            // Waited on without the lock, so that others can join too.
            running = *state_->resolving;
            joined = true;
            // Counts joiners only; the caller that starts the lookup is not included, hence the
            // check of joined before the decrement.
            ++state_->waiting;
        } else {
            auto promise = std::make_shared<std::promise<Result>>();
            running = promise->get_future().share();
            state_->resolving = running;
            try {
                // The thread holds its own shared pointers and copies, never this, so it can
                // finish after the resolver is gone.
                std::thread([state = state_, source = source_, macAddress, strategy, fallback = state_->cached,
                             promise] {
                    Result result = lookup(*source, macAddress, strategy, fallback);
                    {
                        std::lock_guard lock(state->mutex);
                        // Both change under one lock, so a new caller sees either the running
                        // lookup or its stored result. A miss stores the fallback, which keeps the
                        // earlier address.
                        state->cached = result;
                        state->resolving.reset();
                    }
                    promise->set_value(result);
                }).detach();
            } catch (const std::system_error&) {
                // No thread to look with: a miss.
                state_->resolving.reset();
                return state_->cached;
            }
        }
    }
    auto result = waitFor(running, deadline, giveUp);
    std::lock_guard lock(state_->mutex);
    if (joined) --state_->waiting;
    // The outer optional says whether the wait finished; the inner one is the lookup's answer and
    // may itself be empty.
    return result ? *result : state_->cached;
}

std::size_t VirtualMachineIPResolver::waitingCallers() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting;
}

VirtualMachineIPResolver::Result VirtualMachineIPResolver::lookup(Source& source, const std::string& macAddress,
                                                                  ResolverStrategy strategy, const Result& fallback) {
    try {
        std::optional<Entries> entries;
        if (strategy == ResolverStrategy::dhcp) {
            entries = source.dhcpEntries();
        } else {
            entries = source.arpEntries();
        }
        if (!entries) return fallback;
        auto found = entries->find(macAddress);
        return found == entries->end() ? fallback : Result(found->second);
    } catch (...) {
        // An exception leaving the lookup's thread would end the whole process.
        return fallback;
    }
}

void StartupIPLookup::run(VirtualMachineIPResolver& resolver, const std::string& macAddress, ResolverStrategy strategy,
                          const std::shared_ptr<Logger>& logger, const Pause& pause,
                          std::chrono::milliseconds attemptLimit) {
    for (int attempt = 1;; ++attempt) {
        logger->debug("resolving IP address; attempt: " + std::to_string(attempt));
        if (auto address =
                resolver.resolve(macAddress, strategy, VirtualMachineIPResolver::Clock::now() + attemptLimit)) {
            logger->info("resolved IP address " + *address);
            return;
        }
        if (!pause(std::chrono::seconds(1))) {
            logger->error("failed to resolve IP address: the pause was interrupted");
            return;
        }
        // Checked after the pause, so the last miss is followed by a pause too. With the default
        // limit, 30 tries of up to 5 seconds plus 1 second each take about 180 seconds at worst.
        if (attempt == maxAttempts) {
            logger->warning("did not resolve IP address within retry limit");
            return;
        }
    }
}

}  // namespace tesk::runvz
