/*
 * Sends one repartition message over the daemon channel and lets three endings race for it: the
 * reply, replacement by another handler, and a timer. The closures for them share one Pending
 * through a shared_ptr, which keeps it alive until the last of them is gone, and its flag lets
 * just the first call the handler. The handler is registered and the timer started before the
 * message goes out, so even a very quick reply finds them in place.
 */
#include "TeskEngineCore/VM/GuestRepartition.hpp"

#include <atomic>
#include <mutex>

#include "Platform/Dispatch/Dispatch.hpp"
#include "TeskEngineCore/Communicator/Communicator.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/VM/Contracts.hpp"

namespace tesk {

namespace {

std::mutex gLimitMutex;
// Empty means that timeLimit() falls back to defaultTimeLimit; guarded by gLimitMutex.
std::optional<std::chrono::milliseconds> gLimit;

// One request's outcome, delivered once whichever way it ends first.
struct Pending {
    GuestRepartition::CompletionHandler handler;
    std::atomic<bool> done{false};

    void complete(GuestRepartition::Response response) {
        // The exchange sets the flag and returns its old value in one atomic step, so of two
        // racing threads just one sees false and goes on to move handler, which has no lock of its
        // own.
        if (done.exchange(true)) return;
        auto call = std::move(handler);
        if (call) call(nullptr, std::move(response));
    }
};

}  // namespace

GuestRepartition::Response GuestRepartition::successResponse() {
    return {{"result", "Success"}, {"message", "Successfully repartitioned VM"}};
}

GuestRepartition::Response GuestRepartition::failureResponse() {
    return {{"result", "Failed"}, {"message", "Failed to repartition VM"}};
}

void GuestRepartition::setTimeLimit(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(gLimitMutex);
    gLimit = limit;
}

std::chrono::milliseconds GuestRepartition::timeLimit() {
    std::lock_guard lock(gLimitMutex);
    return gLimit.value_or(defaultTimeLimit);
}

void GuestRepartition::request(const std::shared_ptr<Communicator>& daemon, uint64_t diskSizeGB,
                               CompletionHandler completionHandler) {
    // The limit is read once here, so a later setTimeLimit() does not change a request already
    // under way.
    request(daemon, diskSizeGB, std::move(completionHandler), timeLimit());
}

void GuestRepartition::request(const std::shared_ptr<Communicator>& daemon, uint64_t diskSizeGB,
                               CompletionHandler completionHandler, std::chrono::milliseconds limit) {
    auto pending = std::make_shared<Pending>();
    pending->handler = std::move(completionHandler);
    if (!daemon) {
        pending->complete(failureResponse());
        return;
    }
    auto logger = TeskEngineCoreLogger::shared().logger();
    Communicator::ActionHandler reply;
    reply.onReply = [pending, logger](const PipeActionResult& result) {
        // Keeps a late reply out of the log; complete() would drop its response anyway.
        if (pending->done) return;
        if (result.message == "Success") {
            if (logger) logger->info("Successfully repartitioned VM");
            pending->complete(successResponse());
        } else {
            if (logger) logger->error("Failed to repartition VM");
            pending->complete(failureResponse());
        }
    };
    reply.onReplaced = [pending, logger] {
        if (!pending->done && logger) logger->error("Failed to repartition VM: a newer request replaced this one");
        pending->complete(failureResponse());
    };
    daemon->setActionHandler(PipeActionType::repartition, std::move(reply));
    // Nothing here cancels the timer: after an earlier ending it still runs, finds done set and
    // changes nothing.
    platform::DispatchQueue::global().asyncAfter(limit, [pending, logger] {
        if (!pending->done && logger) logger->error("Failed to repartition VM: the guest did not answer in time");
        pending->complete(failureResponse());
    });
    daemon->send(Contracts::VMToolsStandardMessage{"vm_repartition", {{"diskSizeGB", std::to_string(diskSizeGB)}}}
                     .encode());
}

}  // namespace tesk
