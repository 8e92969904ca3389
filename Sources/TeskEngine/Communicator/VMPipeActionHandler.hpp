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

namespace tesk::cli {

class VirtualMachine;

class VMPipeActionHandler : public std::enable_shared_from_this<VMPipeActionHandler> {
public:
    using Response = std::map<std::string, std::string>;
    using CompletionHandler = std::function<void(std::exception_ptr, std::optional<Response>)>;

    explicit VMPipeActionHandler(std::weak_ptr<VirtualMachine> vm) : vm_(std::move(vm)) {}

    // Raises VirtualMachineError::invalidActionData for a request it refuses.
    void handle(const VMPipeAction& action, CompletionHandler completionHandler);

private:
    std::shared_ptr<VirtualMachine> machine() const;
    Response getStatus() const;

    std::weak_ptr<VirtualMachine> vm_;
};

}  // namespace tesk::cli
