#pragma once

// The dispatcher of one guest channel: acts on each decoded guest message by
// its action and sends the replies on the same channel. The channel's
// message handler keeps the dispatcher alive; the dispatcher holds the
// channel weakly, so dropping the channel frees both.

#include <memory>
#include <vector>

#include "Platform/Virtualization/VZVirtualMachineConfiguration.hpp"
#include "TeskEngineCore/Communicator/Communicator.hpp"
#include "TeskEngineCore/VM/Mount.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

class Logger;

class SerialPortConfigurator : public std::enable_shared_from_this<SerialPortConfigurator> {
public:
    // Installs the dispatcher as the channel's message handler. mounts: the
    // machine's shared directories, tagged by position ("shared_tag<i>").
    static std::shared_ptr<SerialPortConfigurator> create(VMRuntimeConfiguration runtimeConfiguration,
                                                          std::vector<Mount> mounts,
                                                          const std::shared_ptr<Communicator>& communicator);

    const VMRuntimeConfiguration& runtimeConfiguration() const { return runtimeConfiguration_; }
    const std::vector<Mount>& mounts() const { return mounts_; }

    // The channel's console port: the machine reads pipeOut's read end and
    // writes into pipeIn's write end. Throws std::logic_error once the
    // channel is gone.
    platform::VZVirtioConsoleDeviceSerialPortConfiguration createSerialPortConfiguration() const;

    // Dispatch of one guest message (normally called by the channel).
    void messageReceived(const PipeActionResult& result);

private:
    SerialPortConfigurator(VMRuntimeConfiguration runtimeConfiguration, std::vector<Mount> mounts,
                           const std::shared_ptr<Communicator>& communicator);
    void handleVMInitializeAction(Communicator& channel, const PipeActionResult& result);
    void handleClipboardInitialiation(Communicator& channel);
    void handleVMMetadataAction(Communicator& channel);
    void handleVMRepartitionAction(Communicator& channel, const PipeActionResult& result);
    void handleClipboardAction(Communicator& channel, const PipeActionResult& result);

    VMRuntimeConfiguration runtimeConfiguration_;
    std::vector<Mount> mounts_;
    std::weak_ptr<Communicator> vmCommunicator_;
    std::shared_ptr<Logger> logger_;
};

}  // namespace tesk
