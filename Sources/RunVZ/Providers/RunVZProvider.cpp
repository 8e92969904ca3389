/*
 * Carries out the runner's gRPC calls on its virtual machine. Handlers reach the shared window
 * state through onMain and pass a give-up test to their waits, so that a cancelled call or a
 * server shutdown can end them. info reads the machine's settings on the main thread but resolves
 * the address on the calling thread. stop differs from the rest: it replies at once and leaves the
 * ending of the process to a detached thread.
 */
#include "RunVZ/Providers/RunVZProvider.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "RunVZ/Client/VirtualMachineIPResolver.hpp"
#include "RunVZ/RunVZExit.hpp"
#include "RunVZ/RunVZLogger.hpp"
#include "RunVZ/VM/MainThread.hpp"
#include "RunVZ/VM/VirtualMachine.hpp"
#include "TeskEngineCore/Sentry/SentryBreadcrumb.hpp"
#include "TeskEngineCoreUI/GUI/VMState.hpp"
#include "TeskEngineCoreUI/GUI/VMViewWindowController.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"

namespace tesk::runvz {

RunVZProvider::RunVZProvider(VirtualMachine& vm, std::shared_ptr<const std::atomic<bool>> cancelling)
    : vm_(vm), cancelling_(std::move(cancelling)) {}

// Hands over the same flag that the server's shutdown sets, which is how running handlers learn of
// it.
void RunVZServer::start(VirtualMachine& vm) { start(std::make_shared<RunVZProvider>(vm, cancellingCalls_)); }

namespace {

// The context is captured by reference, so the returned test must not be used after the call ends;
// the flag is shared and has no such limit.
std::function<bool()> giveUpFor(ServerCallContext& context, const std::shared_ptr<const std::atomic<bool>>& cancelling) {
    return [&context, cancelling] { return cancelling->load() || context.isCancelled(); };
}

// When the reply must leave for the caller to get it within its deadline: a
// fifth of the time left (at most half a second) is kept for the way back.
VirtualMachineIPResolver::Clock::time_point replyBy(ServerCallContext& context) {
    using namespace std::chrono;
    const auto deadline = context.grpcContext().deadline();
    if (deadline == system_clock::time_point::max()) return VirtualMachineIPResolver::Clock::time_point::max();
    // The caller's deadline is on the system clock and the resolver waits on the steady one, so
    // only the time left is carried across.
    const auto left = duration_cast<milliseconds>(deadline - system_clock::now());
    if (left <= milliseconds(0)) return VirtualMachineIPResolver::Clock::now();
    // With 1000 ms left, 200 are kept back and the lookup may take 800. With 10000 ms left, a
    // fifth would be 2000, so the cap of 500 applies and 9500 remain.
    return VirtualMachineIPResolver::Clock::now() + left - std::min<milliseconds>(left / 5, milliseconds(500));
}

}  // namespace

google::protobuf::Empty RunVZProvider::stop(const Empty&, ServerCallContext&) {
    // The reply goes out before the termination handler shuts the server
    // down, which waits for this call.
    std::thread([] {
        RunVZLogger::shared()->info("stopping VM");
        crumble(BreadcrumbCategory::vmLifecycle, "Stopping VM", SentryLevel::info);
        std::function<void()> handler;
        try {
            // The handler is only copied on the main thread; it runs on this one. The wait has its
            // own limit of two seconds because the call's context may be gone by now.
            handler = onMain([] { return VMState::shared().terminationHandler; },
                             [deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2)] {
                                 return std::chrono::steady_clock::now() >= deadline;
                             });
        } catch (...) {
            // A main thread that does not answer in time: the runner exits without the handler.
        }
        if (handler) handler();
        // Ends the process when there is no handler or the handler returns. If another thread is
        // already exiting, this one waits for that exit.
        RunVZExit::exit(0);
    }).detach();
    return Empty();
}

google::protobuf::Empty RunVZProvider::console(const Empty&, ServerCallContext& context) {
    auto giveUp = giveUpFor(context, cancelling_);
    // Checked before anything is logged or toggled, so a refused call leaves the window as it was.
    if (onMain([] { return VMState::shared().disableGraphicalConsole.get(); }, giveUp)) {
        throw GRPCStatus(grpc::StatusCode::FAILED_PRECONDITION, "graphical console is disabled");
    }
    RunVZLogger::shared()->info("toggling graphical console");
    crumble(BreadcrumbCategory::vmLifecycle, "Toggling Graphical Console", SentryLevel::info);
    onMain([] { VMViewWindowController::shared().toggleGraphicalConsoleWindow(); }, giveUp);
    return Empty();
}

RunVZInfo RunVZProvider::info(const Empty&, ServerCallContext& context) {
    auto giveUp = giveUpFor(context, cancelling_);
    // Both values are read in one visit to the main thread, so they describe the same moment.
    auto [macAddress, netInterface] = onMain(
        [] {
            auto& state = VMState::shared();
            return std::make_pair(state.macAddress.get(), state.netInterface.get());
        },
        giveUp);
    RunVZInfo reply;
    if (!macAddress) {
        // Without a hardware address there is nothing to look up. The caller gets an empty address
        // rather than an error, as it does when the resolver has none.
        reply.set_ip("");
        return reply;
    }
    // A set network interface means the address is sought in the ARP table; otherwise the leases
    // are read.
    const auto strategy = netInterface ? ResolverStrategy::arp : ResolverStrategy::dhcp;
    const std::string address =
        VirtualMachineIPResolver::shared().resolve(*macAddress, strategy, replyBy(context), giveUp).value_or("");
    RunVZLogger::shared()->info("Info being returned with: " + address);
    reply.set_ip(address);
    return reply;
}

google::protobuf::Empty RunVZProvider::restart(const Empty&, ServerCallContext& context) {
    auto giveUp = giveUpFor(context, cancelling_);
    RunVZLogger::shared()->info("restarting VM");
    crumble(BreadcrumbCategory::vmLifecycle, "Restarting VM", SentryLevel::info);
    // The steps depend on their order, and an exception from one skips the rest. If the start
    // fails, this method has already set the status to "Stopped" and does not set "Running".
    vm_.stopMachine(giveUp);
    onMain([] { VMState::shared().status.set("Stopped"); }, giveUp);
    vm_.recreate();
    // The old VNC server showed the machine that is gone.
    vm_.restartVNC();
    vm_.startMachine(false, giveUp);
    onMain([] { VMState::shared().status.set("Running"); }, giveUp);
    crumble(BreadcrumbCategory::processLifecycle, "Starting VM after restart", SentryLevel::info);
    RunVZLogger::shared()->info("Successfully restarted VM");
    return Empty();
}

google::protobuf::Empty RunVZProvider::repartition(const RunVZRepartitionRequest& request, ServerCallContext& context) {
    RunVZLogger::shared()->info("repartitioning VM");
    crumble(BreadcrumbCategory::vmLifecycle,
            "Repartitioning VM with size " + std::to_string(request.disk_size_gb()) + " GB", SentryLevel::info);
    try {
        vm_.repartition(request.disk_size_gb(), giveUpFor(context, cancelling_));
    } catch (const std::exception& error) {
        // The error's own text travels in the status, so the caller can read the reason.
        throw GRPCStatus(grpc::StatusCode::INTERNAL, error.what());
    }
    return Empty();
}

}  // namespace tesk::runvz
