/*
 * Joins the core machine to the window state and the control pipes of this process. Start, stop,
 * pause and resume go to the core first, and the window state follows only once the core has
 * succeeded. State changes pass through onMain, which waits for them to finish. When the platform
 * reports that the machine stopped, the delegate records it and ends the process.
 */
#include "TeskEngine/VM/VirtualMachine.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Platform/AppKit/MainThread.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "TeskEngine/Communicator/VMNamedPipe.hpp"
#include "TeskEngineCore/Foundation/StandardError.hpp"
#include "TeskEngineCoreUI/GUI/VMState.hpp"

namespace tesk::cli {

namespace {

// The window state lives on the main thread.
void onMain(const std::function<void()>& task) {
    // A sync onto the main queue from the main thread itself would wait forever, so there the task
    // runs directly. Either way it has finished on return, which lets callers capture locals by
    // reference.
    if (platform::isMainThread())
        task();
    else
        platform::DispatchQueue::main().sync(task);
}

// _Exit runs no static destructors or atexit handlers and need not flush buffers, so both output
// layers are flushed by hand first.
[[noreturn]] void endProcess(int status) {
    std::fflush(stdout);
    std::cout.flush();
    std::_Exit(status);
}

}  // namespace

// The state is set before endProcess, which does not return. A guest that stops by itself gives
// exit status 0, a stop with an error 1.
void VirtualMachineDelegate::guestDidStop(platform::VZVirtualMachine&) {
    onMain([] { VMState::shared().status.set("Stopped"); });
    std::cout << "VM " << name_ << " stopped." << std::endl;
    endProcess(0);
}

void VirtualMachineDelegate::didStopWithError(platform::VZVirtualMachine&, const platform::VZError& error) {
    onMain([] { VMState::shared().status.set("Error"); });
    printError("VM stopped with error: " + error.localizedDescription());
    endProcess(1);
}

// The constructor is private, so make_shared cannot be used. core_ must be set before
// configureState(), which reads it.
std::shared_ptr<VirtualMachine> VirtualMachine::create(const VMRuntimeConfiguration& runtimeConfiguration,
                                                       const ImageMetadata& imageMetadata) {
    std::shared_ptr<VirtualMachine> vm(new VirtualMachine());
    vm->core_ = VirtualMachineCore::create(runtimeConfiguration, imageMetadata,
                                           std::make_shared<VirtualMachineDelegate>(runtimeConfiguration.name));
    vm->configureState();
    return vm;
}

// Defined here because the unique_ptr member needs the complete VMNamedPipe, which the header only
// declares.
VirtualMachine::~VirtualMachine() = default;

std::string VirtualMachine::name() const { return core_->runtimeConfiguration().name; }
std::string VirtualMachine::macAddress() const { return core_->runtimeConfiguration().macAddress.string(); }
std::filesystem::path VirtualMachine::vmDataDirURL() const { return core_->runtimeConfiguration().vmDataDirURL; }

void VirtualMachine::setStatus(const std::string& status) {
    onMain([&] { VMState::shared().status.set(status); });
}

void VirtualMachine::configureState() {
    onMain([this] { VMState::configure(core_->runtimeConfiguration(), core_->vmInstance()); });
}

// If the core's start throws, the status stays as it was and no pipes are made.
void VirtualMachine::start(bool recovery) {
    core_->start(recovery);
    setStatus("Running");
    listen();
}

void VirtualMachine::stop() {
    core_->stop();
    setStatus("Stopped");
}

// The lock makes the test and the creation one step for concurrent callers. The pipes get a weak
// pointer because this object owns them; a shared one would form a cycle and keep both alive.
void VirtualMachine::listen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pipes_) return;
    pipes_ = std::make_unique<VMNamedPipe>(weak_from_this(), vmDataDirURL());
    pipes_->listenForVMActions();
}

void VirtualMachine::requestStopVM() { core_->requestStopVM(); }

// The window state is configured again so that it takes up the core's current machine instance;
// existing pipes stay.
void VirtualMachine::recreate() {
    core_->recreate(std::make_shared<VirtualMachineDelegate>(name()));
    configureState();
}

// The status changes before the handler runs. The callback captures only the handler, not this
// object; setStatus is static.
void VirtualMachine::stopVM(VirtualMachineCore::StopHandler completionHandler) {
    core_->stopVM([completionHandler](std::exception_ptr error) {
        if (!error) setStatus("Stopped");
        if (completionHandler) completionHandler(error);
    });
}

void VirtualMachine::pauseVM(VirtualMachineCore::StopHandler completionHandler) {
    core_->pauseVM([completionHandler](std::shared_ptr<platform::VZVirtualMachine> machine, std::exception_ptr error) {
        // On an error the machine argument is left unused and the state unchanged.
        if (!error) {
            onMain([&] {
                VMState::shared().vmInstance.set(machine);
                VMState::shared().status.set("Paused");
            });
        }
        if (completionHandler) completionHandler(error);
    });
}

void VirtualMachine::resumeVM(VirtualMachineCore::StopHandler completionHandler) {
    core_->resumeVM([completionHandler](std::shared_ptr<platform::VZVirtualMachine> machine, std::exception_ptr error) {
        if (!error) {
            onMain([&] {
                VMState::shared().vmInstance.set(machine);
                VMState::shared().status.set("Running");
            });
        }
        if (completionHandler) completionHandler(error);
    });
}

void VirtualMachine::repartition(uint64_t diskSizeGB, GuestRepartition::CompletionHandler completionHandler) {
    core_->repartition(diskSizeGB, std::move(completionHandler));
}

}  // namespace tesk::cli
