#pragma once

// Carries out one control request on the in-process machine. Requests that
// answer call the completion once, from any thread; the others never do.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TeskEngineCore/Communicator/PipeAction.hpp"
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"

namespace tesk::cli {

// What the requests act on: the in-process machine (VirtualMachine), which
// owns the pipes and so sits above them.
class PipeActionTarget {
public:
    virtual ~PipeActionTarget() = default;
    virtual std::string macAddress() const = 0;
    virtual void start(bool recovery) = 0;
    virtual void stop() = 0;
    virtual void requestStopVM() = 0;
    virtual void recreate() = 0;
    virtual void stopVM(VirtualMachineCore::StopHandler completionHandler) = 0;
    virtual void pauseVM(VirtualMachineCore::StopHandler completionHandler) = 0;
    virtual void resumeVM(VirtualMachineCore::StopHandler completionHandler) = 0;
    virtual void repartition(uint64_t diskSizeGB, GuestRepartition::CompletionHandler completionHandler) = 0;
};

class VMPipeActionHandler : public std::enable_shared_from_this<VMPipeActionHandler> {
public:
    using Response = std::map<std::string, std::string>;
    using CompletionHandler = std::function<void(std::exception_ptr, std::optional<Response>)>;

    explicit VMPipeActionHandler(std::weak_ptr<PipeActionTarget> vm) : vm_(std::move(vm)) {}

    // Raises VirtualMachineError::invalidActionData for a request it refuses.
    void handle(const VMPipeAction& action, CompletionHandler completionHandler);

private:
    std::shared_ptr<PipeActionTarget> machine() const;
    Response getStatus() const;

    std::weak_ptr<PipeActionTarget> vm_;
};

}  // namespace tesk::cli
