/*
 * Builds a platform machine together with its guest channels and drives it through the main queue,
 * the queue the machine is created on. create() and recreate() make channels first, then the
 * configuration that wires them in, then the machine, and store the results under mutex_.
 * Operations on the running machine take a shared pointer from vmInstance() and work without the
 * lock, so a swap by recreate() cannot destroy the machine under them. start() and stop() wait for
 * completion and throw; the other state changes report later, through a handler or a printed line.
 */
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"

#include <cstdlib>
#include <future>
#include <stdexcept>

#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/StandardError.hpp"
#include "TeskEngineCore/VM/VNC.hpp"
#include "TeskEngineCore/VM/VirtualMachineConfiguration.hpp"

namespace tesk {

using platform::DispatchQueue;
using platform::RunLoop;
using platform::VZError;
using platform::VZVirtualMachine;

namespace {

// Text and newline go out as one buffer. The result of the write is dropped, so a closed output
// does not disturb the operation being reported.
void printLine(int fd, const std::string& text) { tryWriteAll(fd, text + "\n"); }

// Runs a platform operation on the main queue and waits for its completion.
template <typename Operation>
void runOnMainAndWait(const char* name, Operation operation) {
    // The future below is fulfilled by a block on the main queue. Waiting for it on the main
    // thread would keep that block from running, a deadlock, so the call is refused before
    // anything is queued.
    if (RunLoop::main().isCurrent()) {
        throw std::logic_error(std::string("VirtualMachineCore::") + name +
                               " waits for the main queue and cannot be called on it");
    }
    // Shared because both the queued block and the completion passed to the platform need the
    // promise, and the completion may run after the block has returned.
    auto promise = std::make_shared<std::promise<std::optional<VZError>>>();
    auto future = promise->get_future();
    DispatchQueue::main().async([operation, promise] {
        try {
            operation([promise](std::optional<VZError> error) { promise->set_value(std::move(error)); });
        } catch (...) {
            // Raised to the waiting caller, not into the main loop.
            promise->set_exception(std::current_exception());
        }
    });
    // Two failure paths meet here: get() rethrows what the operation threw while starting, and an
    // error delivered by the completion is thrown as a VZError. An empty optional means success.
    if (auto error = future.get()) throw *error;
}

}  // namespace

bool VirtualMachineCore::clipboardSharingEnabled() {
    const char* value = std::getenv(clipboardSharingVariable);
    // An unset variable gives a null pointer, tested before the comparison. Values such as "1" or
    // "TRUE" leave sharing off.
    return value && std::string(value) == "true";
}

// The order of the list matters, since a channel's position becomes its console port. The variable
// is read on each call, so recreate() may produce a different number of channels than create()
// did.
std::vector<std::shared_ptr<Communicator>> VirtualMachineCore::createCommunicators() {
    // With sharing the guest assigns both roles; without it the one channel
    // is the daemon's from the start.
    if (clipboardSharingEnabled()) return {Communicator::create(std::nullopt), Communicator::create(std::nullopt)};
    return {Communicator::create(CommunicatorType::daemon)};
}

std::shared_ptr<VirtualMachineCore> VirtualMachineCore::create(const VMRuntimeConfiguration& runtimeConfiguration,
                                                               const ImageMetadata& imageMetadata,
                                                               std::shared_ptr<Delegate> vmDelegate) {
    // Plain new, because the constructor is private and std::make_shared could not reach it. The
    // shared_ptr must exist before the weak reference for the clipboard listener is taken.
    std::shared_ptr<VirtualMachineCore> core(new VirtualMachineCore());
    core->logger_ = TeskEngineCoreLogger::shared().logger();
    auto communicators = createCommunicators();
    auto configuration = VirtualMachineConfiguration::createVMConfig(runtimeConfiguration, imageMetadata, communicators);
    auto machine = VZVirtualMachine::create(configuration, DispatchQueue::main());
    // The platform machine does not keep the delegate alive; the copy stored in vmDelegate_ below
    // does.
    machine->setDelegate(vmDelegate);
    {
        std::lock_guard lock(core->mutex_);
        // Moved only now: createVMConfig() above still needed the list.
        core->communicators_ = std::move(communicators);
        core->vmConfig_ = configuration;
        core->imageMetadata_ = imageMetadata;
        core->runtimeConfiguration_ = runtimeConfiguration;
        core->vmDelegate_ = std::move(vmDelegate);
        core->vmInstance_ = machine;
    }
    if (clipboardSharingEnabled()) {
        ClipboardListener listener{std::weak_ptr<VirtualMachineCore>(core)};
        {
            // The listener is stored under the lock but started after it is released. mutex_ is
            // not recursive, so a getter of this core called on the same thread while it is held
            // would deadlock.
            std::lock_guard lock(core->mutex_);
            core->clipboardListener_ = listener;
        }
        listener.listenForClipboardEvents();
    }
    return core;
}

std::shared_ptr<VZVirtualMachine> VirtualMachineCore::vmInstance() const {
    std::lock_guard lock(mutex_);
    return vmInstance_;
}

VMRuntimeConfiguration VirtualMachineCore::runtimeConfiguration() const {
    std::lock_guard lock(mutex_);
    // create() fills the optional before it hands the core out, so there is a value to
    // dereference. The caller gets a copy and can use it without the lock.
    return *runtimeConfiguration_;
}

ImageMetadata VirtualMachineCore::imageMetadata() const {
    std::lock_guard lock(mutex_);
    return imageMetadata_;
}

platform::VZVirtualMachineConfiguration VirtualMachineCore::vmConfig() const {
    std::lock_guard lock(mutex_);
    return vmConfig_;
}

std::vector<std::shared_ptr<Communicator>> VirtualMachineCore::communicators() const {
    std::lock_guard lock(mutex_);
    return communicators_;
}

// A miss is not remembered. With sharing on, channels start without a role, so a lookup may give
// null at first and succeed once the guest has assigned the roles.
std::shared_ptr<Communicator> VirtualMachineCore::communicatorOfRole(CommunicatorType role) {
    // Looked up and remembered in one turn of the lock, so nothing of an
    // older channel list is remembered after recreate().
    std::lock_guard lock(mutex_);
    // A reference to the slot, so the assignment in the loop fills the right cache. Any role other
    // than daemon uses the agent's slot.
    auto& cached = role == CommunicatorType::daemon ? cachedDaemonCommunicator_ : cachedAgentCommunicator_;
    if (cached) return cached;
    for (const auto& communicator : communicators_) {
        if (communicator->type() == role) {
            cached = communicator;
            return cached;
        }
    }
    return nullptr;
}

std::shared_ptr<Communicator> VirtualMachineCore::daemonCommunicator() {
    return communicatorOfRole(CommunicatorType::daemon);
}

std::shared_ptr<Communicator> VirtualMachineCore::agentCommunicator() {
    return communicatorOfRole(CommunicatorType::agent);
}

std::shared_ptr<VirtualMachineCore::Delegate> VirtualMachineCore::vmDelegate() const {
    std::lock_guard lock(mutex_);
    return vmDelegate_;
}

void VirtualMachineCore::setVmDelegate(std::shared_ptr<Delegate> vmDelegate) {
    std::lock_guard lock(mutex_);
    vmDelegate_ = std::move(vmDelegate);
    // Passes the member, as the parameter has been moved from. Doing both under the lock keeps the
    // stored delegate and the one the machine knows the same.
    if (vmInstance_) vmInstance_->setDelegate(vmDelegate_);
}

std::optional<ClipboardListener> VirtualMachineCore::clipboardListener() const {
    std::lock_guard lock(mutex_);
    return clipboardListener_;
}

// Returns quietly without a machine. The lambda holds its own reference, so the machine lives
// until the platform has taken the request, even if recreate() swaps it out meanwhile.
void VirtualMachineCore::start(bool recovery) {
    auto machine = vmInstance();
    if (!machine) return;
    runOnMainAndWait("start", [machine, recovery](VZVirtualMachine::Completion done) {
        if (recovery) {
            platform::VZMacOSVirtualMachineStartOptions options;
            options.startUpFromMacOSRecovery = true;
            machine->start(options, std::move(done));
        } else {
            machine->start(std::move(done));
        }
    });
}

void VirtualMachineCore::stop() {
    auto machine = vmInstance();
    if (!machine) return;
    runOnMainAndWait("stop", [machine](VZVirtualMachine::Completion done) { machine->stop(std::move(done)); });
}

// Asks the guest to shut down and does not wait for it, unlike stop(). Nobody waits for the block,
// so errors are caught inside it and printed to standard output instead of escaping into the main
// loop.
void VirtualMachineCore::requestStopVM() {
    auto machine = vmInstance();
    if (!machine) return;
    DispatchQueue::main().async([machine] {
        try {
            machine->requestStop();
        } catch (const VZError& error) {
            printLine(1, error.localizedDescription());
        } catch (const std::exception& error) {
            printLine(1, error.what());
        }
    });
}

// Reuses the stored runtime configuration and identity, so the new machine has the same records as
// the old one. Everything that can fail happens before the lock is taken; the clipboard listener
// is kept.
void VirtualMachineCore::recreate(std::shared_ptr<Delegate> vmDelegate) {
    auto communicators = createCommunicators();
    VMRuntimeConfiguration runtime = runtimeConfiguration();
    ImageMetadata identity = imageMetadata();
    auto configuration = VirtualMachineConfiguration::createVMConfig(runtime, identity, communicators);
    auto machine = VZVirtualMachine::create(configuration, DispatchQueue::main());
    machine->setDelegate(vmDelegate);
    std::shared_ptr<VZVirtualMachine> old;
    std::vector<std::shared_ptr<Communicator>> oldChannels;
    {
        std::lock_guard lock(mutex_);
        oldChannels = std::move(communicators_);
        communicators_ = std::move(communicators);
        // The remembered channels belong to the old machine. Left in place, they would be returned
        // by communicatorOfRole() ahead of the new list.
        cachedDaemonCommunicator_.reset();
        cachedAgentCommunicator_.reset();
        vmConfig_ = std::move(configuration);
        vmDelegate_ = std::move(vmDelegate);
        old = std::move(vmInstance_);
        vmInstance_ = std::move(machine);
    }
    // The old machine and channels end here, outside the lock.
}

// The handler runs from the platform's completion, with a null exception_ptr on success. Without a
// machine the call returns and the handler is not run.
void VirtualMachineCore::stopVM(StopHandler completionHandler) {
    auto machine = vmInstance();
    if (!machine) return;
    // Copied now, so the queued block does not refer to this object, which may be gone by the time
    // the block runs.
    const std::string name = runtimeConfiguration().name;
    DispatchQueue::main().async([machine, name, completionHandler] {
        machine->stop([name, completionHandler](std::optional<VZError> error) {
            if (error) {
                StandardErrorOutputStream{}.write("Failed to stop VM: \n " + error->localizedDescription() + "\n");
                if (completionHandler) completionHandler(std::make_exception_ptr(*error));
                return;
            }
            printLine(1, "VM " + name + " Stopped");
            if (completionHandler) completionHandler(nullptr);
        });
    });
}

void VirtualMachineCore::pauseVM(MachineHandler completionHandler) { changeRunning(true, std::move(completionHandler)); }

void VirtualMachineCore::resumeVM(MachineHandler completionHandler) { changeRunning(false, std::move(completionHandler)); }

// Shared body of pauseVM() and resumeVM(); pausing picks the platform call and the wording. The
// handler receives either the machine and no error, or a null machine and the error.
void VirtualMachineCore::changeRunning(bool pausing, MachineHandler completionHandler) {
    auto machine = vmInstance();
    if (!machine) return;
    const std::string name = runtimeConfiguration().name;
    DispatchQueue::main().async([machine, name, pausing, completionHandler] {
        auto done = [machine, name, pausing, completionHandler](std::optional<VZError> error) {
            if (error) {
                StandardErrorOutputStream{}.write(
                    std::string(pausing ? "VM failed to pause: \n " : "VM failed to resume: \n ") +
                    error->localizedDescription() + "\n");
                if (completionHandler) completionHandler(nullptr, std::make_exception_ptr(*error));
                return;
            }
            printLine(1, "VM " + name + (pausing ? " Paused" : " Resumed"));
            if (completionHandler) completionHandler(machine, nullptr);
        };
        if (pausing) {
            machine->pause(done);
        } else {
            machine->resume(done);
        }
    });
}

// The server is not stored here, so the caller holds the only reference this method gives out. The
// machine is read once and used for both the null test and the start.
std::shared_ptr<VNC> VirtualMachineCore::startVNC(const std::filesystem::path& passwordFile) {
    auto port = runtimeConfiguration().vncPort;
    auto machine = vmInstance();
    if (!port || !machine) return nullptr;
    auto vnc = std::make_shared<VNC>(*port, passwordFile);
    vnc->start(*machine);
    return vnc;
}

void VirtualMachineCore::repartition(uint64_t diskSizeGB, GuestRepartition::CompletionHandler completionHandler) {
    // daemonCommunicator() may be null while no channel has the daemon role; that null is handed
    // on as it is.
    GuestRepartition::request(daemonCommunicator(), diskSizeGB, std::move(completionHandler));
}

}  // namespace tesk
