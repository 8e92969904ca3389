#pragma once

// One macOS virtual machine inside the process that runs it: the platform
// machine, the configuration it was built from, the guest channels and the
// clipboard listener, with start, stop, pause, resume, recreate, VNC and
// repartition.
//
// start(), stop() (and the installation) block their caller while the step
// runs on the main queue: call them off the main thread, with the main run
// loop running. The *VM(completionHandler:) operations and requestStopVM()
// hand their work to the main queue and return at once.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Virtualization/VZVirtualMachine.hpp"
#include "TeskEngineCore/Communicator/ClipboardListener.hpp"
#include "TeskEngineCore/Communicator/Communicator.hpp"
#include "TeskEngineCore/VM/GuestRepartition.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

class Logger;
class VNC;

class VirtualMachineCore : public std::enable_shared_from_this<VirtualMachineCore> {
public:
    using Delegate = platform::VZVirtualMachineDelegate;
    using StopHandler = std::function<void(std::exception_ptr)>;
    using MachineHandler = std::function<void(std::shared_ptr<platform::VZVirtualMachine>, std::exception_ptr)>;

    static constexpr const char* clipboardSharingVariable = "TESK_CLIPBOARD_SHARING";

    // init(runtimeConfiguration:imageMetadata:vmDelegate:). Raises what
    // VirtualMachineConfiguration::createVMConfig raises.
    static std::shared_ptr<VirtualMachineCore> create(const VMRuntimeConfiguration& runtimeConfiguration,
                                                      const ImageMetadata& imageMetadata,
                                                      std::shared_ptr<Delegate> vmDelegate);
    VirtualMachineCore(const VirtualMachineCore&) = delete;
    VirtualMachineCore& operator=(const VirtualMachineCore&) = delete;

    std::shared_ptr<platform::VZVirtualMachine> vmInstance() const;
    VMRuntimeConfiguration runtimeConfiguration() const;
    ImageMetadata imageMetadata() const;
    platform::VZVirtualMachineConfiguration vmConfig() const;
    std::vector<std::shared_ptr<Communicator>> communicators() const;
    // The remembered channel of the role, else the first of that role (then
    // remembered); null when none has it.
    std::shared_ptr<Communicator> daemonCommunicator();
    std::shared_ptr<Communicator> agentCommunicator();
    // Held strongly here; the platform machine holds it weakly.
    std::shared_ptr<Delegate> vmDelegate() const;
    void setVmDelegate(std::shared_ptr<Delegate> vmDelegate);
    std::optional<ClipboardListener> clipboardListener() const;

    // TESK_CLIPBOARD_SHARING exactly "true", read now.
    static bool clipboardSharingEnabled();

    // Raise the platform's error; std::logic_error on the main loop's thread.
    void start(bool recovery);
    void stop();
    void requestStopVM();
    // Builds the new channels, configuration and machine first, then swaps
    // them in at once; a failure raises and leaves everything as it was.
    void recreate(std::shared_ptr<Delegate> vmDelegate);
    void stopVM(StopHandler completionHandler = nullptr);
    void pauseVM(MachineHandler completionHandler = nullptr);
    void resumeVM(MachineHandler completionHandler = nullptr);
    // Null without a VNC port. Clients authenticate with the password of the
    // file (VNC::passwordFile).
    std::shared_ptr<VNC> startVNC(const std::filesystem::path& passwordFile);
    void repartition(uint64_t diskSizeGB, GuestRepartition::CompletionHandler completionHandler);

private:
    VirtualMachineCore() = default;
    static std::vector<std::shared_ptr<Communicator>> createCommunicators();
    std::shared_ptr<Communicator> communicatorOfRole(CommunicatorType role);
    void changeRunning(bool pausing, MachineHandler completionHandler);

    std::shared_ptr<Logger> logger_;
    mutable std::mutex mutex_;  // every field below
    std::shared_ptr<platform::VZVirtualMachine> vmInstance_;
    std::optional<VMRuntimeConfiguration> runtimeConfiguration_;
    ImageMetadata imageMetadata_;
    platform::VZVirtualMachineConfiguration vmConfig_;
    std::vector<std::shared_ptr<Communicator>> communicators_;
    std::shared_ptr<Communicator> cachedDaemonCommunicator_;
    std::shared_ptr<Communicator> cachedAgentCommunicator_;
    std::shared_ptr<Delegate> vmDelegate_;
    std::optional<ClipboardListener> clipboardListener_;
};

}  // namespace tesk
