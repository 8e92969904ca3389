/*
 * Carries out the control requests of a running machine by translating a subcommand into calls on
 * the machine, the shared state or the window controller. The machine is held weakly and locked
 * once per request, and the strong reference is passed to work that outlives the call. Start and
 * restart run on detached threads, so the pipe reader can go on meanwhile, and window work goes to
 * the main queue. Outcomes come back through the completion, possibly on another thread, while a
 * request that can't be accepted is thrown straight to the caller.
 */
#include "TeskEngine/Communicator/VMPipeActionHandler.hpp"

#include <thread>

#include "Platform/AppKit/MainThread.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "TeskEngine/TeskEngineLogger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineCore/Foundation/HostMode.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"
#include "TeskEngineCoreUI/GUI/VMState.hpp"
#include "TeskEngineCoreUI/GUI/VMViewWindowController.hpp"

namespace tesk::cli {

namespace {

// Stands in for an empty completion, so the branches of handle() can call it without a test;
// calling an empty std::function would throw.
VMPipeActionHandler::CompletionHandler ignoring() {
    return [](std::exception_ptr, std::optional<VMPipeActionHandler::Response>) {};
}

}  // namespace

// Throws when the machine is already gone. The returned pointer keeps it alive for as long as the
// caller holds it.
std::shared_ptr<PipeActionTarget> VMPipeActionHandler::machine() const {
    auto vm = vm_.lock();
    if (!vm) throw VirtualMachineError(VirtualMachineError::Kind::invalidActionData);
    return vm;
}

VMPipeActionHandler::Response VMPipeActionHandler::getStatus() const {
    std::string status;
    auto read = [&] { status = VMState::shared().status.get(); };
    // The status is read on the main thread. A sync onto the main queue from the main thread
    // itself would wait for itself forever, so there the read runs directly.
    if (platform::isMainThread())
        read();
    else
        platform::DispatchQueue::main().sync(read);
    return {{"result", "Success"}, {"status", status}, {"macAddress", machine()->macAddress()}};
}

void VMPipeActionHandler::handle(const VMPipeAction& action, CompletionHandler completion) {
    if (!completion) completion = ignoring();
    const auto& logger = TeskEngineLogger::shared();
    // Taken before the subcommand is looked at, so once the machine is gone even an unknown
    // subcommand ends with this exception.
    auto vm = machine();
    // Adapts an operation's optional error to a result with an empty response.
    auto plain = [completion](std::exception_ptr error) {
        if (error)
            completion(error, std::nullopt);
        else
            completion(nullptr, Response{});
    };
    const std::string& subcommand = action.subcommand;
    if (subcommand == "start") {
        // The lambda owns copies of what it uses because the thread is detached and may outlive
        // this call. An exception leaving a thread would end the process, hence the catch for
        // everything, which reports it through the completion instead.
        std::thread([vm, plain, logger] {
            try {
                vm->start(false);
                plain(nullptr);
            } catch (...) {
                logger->error("Failed to start VM: " + errorDescription(std::current_exception()));
                plain(std::current_exception());
            }
        }).detach();
    } else if (subcommand == "stop") {
        // Missing options and a missing force field both mean a stop request rather than a forced
        // stop.
        bool force = action.options && action.options->force.value_or(false);
        try {
            if (force)
                vm->stopVM(plain);
            else
                vm->requestStopVM();
        } catch (...) {
            logger->error("Failed to stop VM: " + errorDescription(std::current_exception()));
        }
    } else if (subcommand == "restart") {
        std::thread([vm, completion, logger] {
            try {
                // The order matters: the old machine is stopped before it is recreated, and the
                // new one is started last. An exception in one step skips the steps after it and
                // goes into the message.
                vm->stop();
                vm->recreate();
                vm->start(false);
                logger->info("Successfully restarted VM");
                completion(nullptr, Response{{"result", "Success"}, {"message", "Successfully restarted VM"}});
            } catch (...) {
                std::string text = "Failed to restart VM: " + errorDescription(std::current_exception());
                logger->error(text);
                completion(nullptr, Response{{"result", "Failed"}, {"message", text}});
            }
        }).detach();
    } else if (subcommand == "repartition") {
        // A request without a size passes 0 on. The completion is handed over as it is, without
        // plain, so the operation can supply its own response.
        uint64_t size = action.options ? action.options->diskSizeGB.value_or(0) : 0;
        vm->repartition(size, completion);
    } else if (subcommand == "pause") {
        vm->pauseVM(plain);
    } else if (subcommand == "resume") {
        vm->resumeVM(plain);
    } else if (subcommand == "get-status") {
        // getStatus() runs on the calling thread and may wait for the main thread; if it throws,
        // the exception reaches the caller and the completion is not called.
        completion(nullptr, getStatus());
    } else if ((subcommand == "toggle-window" || subcommand == "make-front-window") &&
               (HostMode::isHelperMode() || HostMode::isEmbeddedTerminalMode())) {
        bool toggle = subcommand == "toggle-window";
        // Queued without waiting, so the window may change after handle() has returned. Only the
        // flag is captured, by value, since the action may be gone by then.
        platform::DispatchQueue::main().async([toggle] {
            auto& controller = VMViewWindowController::shared();
            if (toggle)
                controller.toggleGraphicalConsoleWindow();
            else
                controller.bringGraphicalConsoleWindowToFront();
        });
    } else {
        // Also reached by the two window subcommands when neither host mode is active, because the
        // mode is part of their condition.
        throw VirtualMachineError(VirtualMachineError::Kind::invalidActionData);
    }
}

}  // namespace tesk::cli
