/*
 * Runs one virtual machine for the life of the process. run sets up VNC, the termination handler
 * and the signal handlers, then gives the main thread to the event loop while startSequence works
 * on its own thread. Signals and quitting go through terminate, which cancels a pending start,
 * shuts the server down, stops the machine and VNC, and releases the config lock last. A machine
 * that stops by itself goes through the delegate instead, which shuts the server down and exits.
 * mutex_ orders the start against termination.
 */
#include "RunVZ/VM/VirtualMachine.hpp"

#include <csignal>
#include <cstdlib>

#include "Platform/AppKit/NSApplication.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "RunVZ/Client/VirtualMachineIPResolver.hpp"
#include "RunVZ/Client/VirtualMachineRegistrationService.hpp"
#include "RunVZ/RunVZExit.hpp"
#include "RunVZ/RunVZLogger.hpp"
#include "RunVZ/UI/RunVZApp.hpp"
#include "RunVZ/VM/MainThread.hpp"
#include "RunVZ/VM/RunVZError.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/SignalHandler.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/VNC.hpp"
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"
#include "TeskEngineCoreUI/GUI/VMState.hpp"

namespace tesk::runvz {

namespace {

// How long the termination handler waits for the machine to stop before it
// gives up and releases the lock anyway.
constexpr std::chrono::seconds stopDeadline{5};

// The deadline is fixed when this is called, not at the first poll: with a limit of 5 s, a call at
// second 10 gives up from second 15 on. An empty also is skipped; otherwise either condition is
// enough.
VirtualMachine::GiveUp within(std::chrono::steady_clock::duration limit, VirtualMachine::GiveUp also = {}) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    return [deadline, also] { return std::chrono::steady_clock::now() >= deadline || (also && also()); };
}

}  // namespace

// ---- delegate

void VirtualMachineDelegate::guestDidStop(platform::VZVirtualMachine&) {
    VMState::shared().status.set("Stopped");
    RunVZLogger::shared()->info("VM " + name_ + " stopped by guest");
    // shutdown can block, so it leaves the platform's callback at once. The thread holds the
    // server itself and not the delegate, which recreate may replace meanwhile.
    std::thread([server = server_] {
        try {
            server->shutdown();
        } catch (...) {
            // The runner exits next, which ends the server either way.
        }
        RunVZLogger::shared()->info("server shutdown complete");
        RunVZExit::exit(0, true);
    }).detach();
}

void VirtualMachineDelegate::didStopWithError(platform::VZVirtualMachine&, const platform::VZError& error) {
    VMState::shared().status.set("Error");
    std::string description = error.what();
    RunVZLogger::shared()->error("VM " + name_ + " stopped with error: " + description);
    // Ends like a guest stop, but with exit code 1 and the error text, copied because the error
    // reference belongs to the callback.
    std::thread([server = server_, description] {
        try {
            server->shutdown();
        } catch (...) {
            // The runner exits next, which ends the server either way.
        }
        RunVZLogger::shared()->info("server shutdown complete");
        RunVZExit::exit(1, true, description);
    }).detach();
}

// ---- machine

VirtualMachine::VirtualMachine(const GlobalConfig& layout, const VMRuntimeConfiguration& runtimeConfiguration,
                               const ImageMetadata& imageMetadata)
    : vncPasswordFile_(VNC::passwordFile(layout)),
      server_(std::make_shared<RunVZServer>(layout, runtimeConfiguration.name)),
      delegate_(std::make_shared<VirtualMachineDelegate>(runtimeConfiguration.name, server_)),
      virtualMachine_(VirtualMachineCore::create(runtimeConfiguration, imageMetadata, delegate_)) {
    // The initialisers above depend on the members' declaration order: the delegate takes server_,
    // and the core takes delegate_.
    VMState::configure(*virtualMachine_);
}

VirtualMachine::~VirtualMachine() = default;

VMRuntimeConfiguration VirtualMachine::runtimeConfiguration() const { return virtualMachine_->runtimeConfiguration(); }

std::string VirtualMachine::name() const { return runtimeConfiguration().name; }

void VirtualMachine::run() {
    {
        std::lock_guard lock(mutex_);
        vnc_ = virtualMachine_->startVNC(vncPasswordFile_);
    }
    // The start sequence begins once the main thread turns its loop.
    platform::DispatchQueue::main().async([this] { std::thread([this] { startSequence(); }).detach(); });

    // The block queued above cannot run while the main thread is still in this method, so this
    // handler and both signal handlers are in place before the start worker exists.
    VMState::shared().terminationHandler = [this] { terminate(); };

    // terminate blocks, so each signal gets its own thread. These detached threads capture this
    // and nobody joins them, so the machine has to live until the process ends.
    auto onSignal = [this] {
        std::thread([this] {
            terminate();
            RunVZExit::exit(0, true);
        }).detach();
    };
    SignalHandler sigint(SIGINT, onSignal);
    SignalHandler sigterm(SIGTERM, onSignal);

    // Either branch must keep the main loop turning: the start worker is launched from the main
    // queue, and onMain waits for work posted there.
    if (runtimeConfiguration().disableGraphicalConsole) {
        platform::RunLoop::main().run();
    } else {
        // Quitting ends through the runner's exit, not the library's.
        platform::NSApplication::shared().setTerminationAction([] { RunVZExit::exit(0); });
        runvz::RunVZApp::main();
    }
    sigint.cancel();
    sigterm.cancel();
    RunVZExit::exit(0);
}

void VirtualMachine::startSequence() {
    auto log = RunVZLogger::shared();
    // Reads the atomic copy of the flag, since the waits poll it without holding mutex_.
    auto cancelled = [this] { return startCancelledFlag_.load(); };
    try {
        // The lock comes before everything else: a second runner for the same machine fails here
        // before it starts anything, and the server's start removes a leftover socket file, which
        // requires holding the lock.
        acquireConfigLock();
        const auto configuration = runtimeConfiguration();
        startMachine(configuration.recovery, cancelled);
        onMain([] { VMState::shared().status.set("Running"); }, cancelled);
        log->info("VM " + configuration.name + " running with MAC address " + configuration.macAddress.string());
        std::thread([this] { resolveIP(); }).detach();
        {
            std::lock_guard lock(mutex_);
            // Checked under the mutex that terminate takes to set the flag. Either the
            // cancellation is seen here and the server stays down, or the server has started
            // before terminate goes on to shut it down.
            if (startCancelled_) return;
            server_->start(*this);
        }
        log->info("server listening on " + server_->socketPath());
        if (auto engineSocket = GlobalConfig::Environment::socketPath()) {
            std::thread([this, path = *engineSocket] { registerVM(path); }).detach();
        }
        // Parks this thread until someone shuts the server down. Returning does not end the
        // process; that is left to whoever asked for the shutdown.
        server_->wait();
        log->info("server closed");
    } catch (const std::exception& error) {
        // A start ended by Stop, a signal or quit ends silently: the
        // termination handler's caller exits.
        if (cancelled()) return;
        log->error(std::string("Exiting with error: ") + error.what());
        RunVZExit::exit(1, true, std::string(error.what()));
    }
}

// Each stage swallows its own failure so that control reaches releaseConfigLock at the end.
void VirtualMachine::terminate() {
    auto log = RunVZLogger::shared();
    {
        std::lock_guard lock(mutex_);
        // The plain flag serves checks made under mutex_, the atomic one serves polls made without
        // it; both must be set together.
        startCancelled_ = true;
        startCancelledFlag_ = true;
    }
    try {
        server_->shutdown();
    } catch (...) {
        // The machine is stopped and the lock released whatever the server does.
    }
    log->info("server shutdown complete");
    try {
        // Each within starts a fresh 5 s, so these two waits can take about 10 s together, after
        // the server's own deadline of 2 s. If the stop throws or is given up, the status is not
        // set to Stopped.
        stopMachine(within(stopDeadline));
        onMain([] { VMState::shared().status.set("Stopped"); }, within(stopDeadline));
    } catch (...) {
        // Ignored so that the lock is always released.
    }
    std::shared_ptr<VNC> vnc;
    {
        std::lock_guard lock(mutex_);
        // Only the pointer is copied under the mutex; stopping happens outside it, so a slow VNC
        // server does not block other users of mutex_.
        vnc = vnc_;
    }
    if (vnc) {
        try {
            vnc->stop();
        } catch (...) {
            // The VNC server ends with the runner; the lock is released regardless.
        }
    }
    log->info("VM " + name() + " stopped");
    // Comes last because the lock marks the machine as running: until here another runner is
    // refused.
    releaseConfigLock();
}

void VirtualMachine::acquireConfigLock() {
    std::lock_guard lock(mutex_);
    // Keeps a late start from taking the lock after terminate has already passed its release.
    // startSequence sees the cancellation and returns silently.
    if (startCancelled_) throw MainThreadWaitAbandoned();
    const auto configuration = runtimeConfiguration();
    const auto path = configuration.vmDataDirURL / VMBundle::configFileName;
    try {
        configLock_.emplace(ConfigLock::acquire(path));
    } catch (const ConfigLockError& error) {
        auto failure = RunVZError::from(error, configuration.name);
        RunVZLogger::shared()->error(failure.errorMessage());
        // Ends the start: startSequence catches this and exits with code 1.
        throw failure;
    }
    RunVZLogger::shared()->debug("Acquired exclusive lock on config.json for VM '" + configuration.name + "'");
}

void VirtualMachine::releaseConfigLock() {
    std::lock_guard lock(mutex_);
    // Empty when the start never got the lock or an earlier terminate has released it, so repeated
    // calls do nothing.
    if (!configLock_) return;
    const std::string vmName = name();
    // A value here is the text of a failed unlock. It is only logged, and the lock object is
    // dropped all the same.
    if (auto failure = configLock_->release()) {
        RunVZLogger::shared()->error("Failed to unlock config.json for VM '" + vmName + "': " + *failure);
    }
    configLock_.reset();
    RunVZLogger::shared()->debug("Released lock on config.json for VM '" + vmName + "'");
}

void VirtualMachine::startMachine(bool recovery, const GiveUp& giveUp) {
    // core->start runs on a detached thread, so giving up only ends the wait. The copied pointer
    // keeps the core alive for a start that finishes later; stopMachine works the same way.
    runBounded([core = virtualMachine_, recovery] { core->start(recovery); }, giveUp);
}

void VirtualMachine::stopMachine(const GiveUp& giveUp) {
    runBounded([core = virtualMachine_] { core->stop(); }, giveUp);
}

void VirtualMachine::recreate() {
    auto delegate = std::make_shared<VirtualMachineDelegate>(name(), server_);
    // The platform holds its delegate weakly, so the local pointer keeps the new one alive until
    // delegate_ takes over, and delegate_ keeps the old one until the core has switched.
    virtualMachine_->recreate(delegate);
    {
        std::lock_guard lock(mutex_);
        delegate_ = delegate;
    }
    // Waits without a way to give up, so calling this on the main thread would deadlock.
    onMain([core = virtualMachine_] { VMState::configure(*core); });
}

void VirtualMachine::restartVNC() {
    std::shared_ptr<VNC> old;
    {
        std::lock_guard lock(mutex_);
        // Taking the pointer out leaves vnc_ empty, so a concurrent terminate does not stop the
        // same server as well. If startVNC throws below, vnc_ stays empty.
        old = std::move(vnc_);
    }
    if (old) {
        try {
            old->stop();
        } catch (...) {
            // The old server is dropped either way; the new one below is what counts.
        }
    }
    auto fresh = virtualMachine_->startVNC(vncPasswordFile_);
    std::lock_guard lock(mutex_);
    vnc_ = std::move(fresh);
}

void VirtualMachine::repartition(uint64_t diskSizeGB, const GiveUp& giveUp) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
        std::optional<std::map<std::string, std::string>> response;
    };
    // Shared with the callback, which may still arrive after this method has given up and
    // returned.
    auto state = std::make_shared<State>();
    virtualMachine_->repartition(diskSizeGB, [state](std::exception_ptr error,
                                                     std::optional<std::map<std::string, std::string>> response) {
        std::lock_guard lock(state->mutex);
        state->error = error;
        state->response = std::move(response);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock lock(state->mutex);
    if (!detail::waitOrGiveUp(lock, state->cv, [&] { return state->done; }, giveUp)) throw MainThreadWaitAbandoned();
    if (state->error) std::rethrow_exception(state->error);
    // Only a result of "Success" returns normally. A result of "Failed" with the message "disk
    // busy" throws "disk busy"; no response, or one without a message, throws the general text
    // below.
    if (state->response) {
        auto result = state->response->find("result");
        if (result != state->response->end() && result->second == "Success") return;
        auto message = state->response->find("message");
        if (message != state->response->end()) throw VMRepartitionError::repartitionFailed(message->second);
    }
    throw VMRepartitionError::repartitionFailed("Repartition failed");
}

void VirtualMachine::resolveIP() {
    const auto configuration = runtimeConfiguration();
    // A configured network interface selects the ARP lookup, none selects DHCP.
    const auto strategy = configuration.netInterface ? ResolverStrategy::arp : ResolverStrategy::dhcp;
    StartupIPLookup::run(VirtualMachineIPResolver::shared(), configuration.macAddress.string(), strategy,
                         RunVZLogger::shared(), [](std::chrono::seconds pause) {
                             // A plain sleep on the lookup's own thread; it does not consult the
                             // cancel flag.
                             std::this_thread::sleep_for(pause);
                             return true;
                         });
}

void VirtualMachine::registerVM(const std::string& engineSocketPath) {
    auto log = RunVZLogger::shared();
    std::unique_ptr<VirtualMachineRegistrationService> service;
    // Failing to create the service and failing to register are both only logged, so the machine
    // keeps running without the Engine server.
    try {
        service = std::make_unique<VirtualMachineRegistrationService>(engineSocketPath);
    } catch (const std::exception& error) {
        log->error("failed to register VM with Engine server at path " + engineSocketPath + ": " + error.what());
        return;
    }
    log->info("registering VM with Engine server at path " + engineSocketPath);
    try {
        VirtualMachineRegisterRequest request;
        request.set_name(name());
        service->register_(request);
        log->info("successfully registered VM with Engine server");
    } catch (const std::exception& error) {
        log->error("failed to register VM with Engine server at path " + engineSocketPath + ": " + error.what());
    }
}

}  // namespace tesk::runvz
