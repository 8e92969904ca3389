#pragma once

// The machine that `vm init` runs inside the command-line process: one core
// machine, the process's window state, and the control pipes made on the
// first listen(). start() and stop() block their caller while the core works
// on the main thread: call them off the main thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Virtualization/VZVirtualMachine.hpp"
#include "TeskEngine/Communicator/VMPipeActionHandler.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"

namespace tesk::cli {

class VMNamedPipe;

// The platform's stop notifications end the process.
class VirtualMachineDelegate : public platform::VZVirtualMachineDelegate {
public:
    explicit VirtualMachineDelegate(std::string name) : name_(std::move(name)) {}
    void guestDidStop(platform::VZVirtualMachine& virtualMachine) override;
    void didStopWithError(platform::VZVirtualMachine& virtualMachine, const platform::VZError& error) override;

private:
    std::string name_;
};

class VirtualMachine : public std::enable_shared_from_this<VirtualMachine>, public PipeActionTarget {
public:
    // Raises what building the core machine raises.
    static std::shared_ptr<VirtualMachine> create(const VMRuntimeConfiguration& runtimeConfiguration,
                                                  const ImageMetadata& imageMetadata);
    ~VirtualMachine() override;

    std::string name() const;
    std::string macAddress() const override;
    std::filesystem::path vmDataDirURL() const;
    const std::shared_ptr<VirtualMachineCore>& virtualMachine() const { return core_; }

    void start(bool recovery) override;
    void stop() override;
    // Makes the pipes once per process and starts reading requests.
    void listen();
    void requestStopVM() override;
    void recreate() override;
    void stopVM(VirtualMachineCore::StopHandler completionHandler) override;
    void pauseVM(VirtualMachineCore::StopHandler completionHandler) override;
    void resumeVM(VirtualMachineCore::StopHandler completionHandler) override;
    void repartition(uint64_t diskSizeGB, GuestRepartition::CompletionHandler completionHandler) override;

private:
    VirtualMachine() = default;
    static void setStatus(const std::string& status);
    void configureState();

    std::shared_ptr<VirtualMachineCore> core_;
    std::mutex mutex_;
    std::unique_ptr<VMNamedPipe> pipes_;
};

}  // namespace tesk::cli
