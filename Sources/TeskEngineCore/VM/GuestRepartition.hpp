#pragma once

// Asking the guest tools to repartition the disk, on the machine's daemon
// channel. Every request completes exactly once: with the guest's answer,
// or with the failure response when there is no daemon channel, when a newer
// request replaces it, or when the guest does not answer in time.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tesk {

class Communicator;

class GuestRepartition {
public:
    using Response = std::map<std::string, std::string>;
    // The error is always null; the outcome is the response's "result".
    using CompletionHandler = std::function<void(std::exception_ptr, std::optional<Response>)>;

    static constexpr std::chrono::milliseconds defaultTimeLimit{60000};

    static Response successResponse();  // {"result": "Success", "message": "Successfully repartitioned VM"}
    static Response failureResponse();  // {"result": "Failed", "message": "Failed to repartition VM"}

    // daemon may be null: the handler then gets the failure response at once.
    // Otherwise registers the reply handler under repartition and sends
    // {"action":"vm_repartition","data":{"diskSizeGB":"<size>"}}.
    static void request(const std::shared_ptr<Communicator>& daemon, uint64_t diskSizeGB,
                        CompletionHandler completionHandler);
    static void request(const std::shared_ptr<Communicator>& daemon, uint64_t diskSizeGB,
                        CompletionHandler completionHandler, std::chrono::milliseconds timeLimit);

    // The limit request() uses without one; a test setting.
    static void setTimeLimit(std::optional<std::chrono::milliseconds> limit);
    static std::chrono::milliseconds timeLimit();
};

}  // namespace tesk
