#pragma once

// The host end of one guest-tools console channel: two pipes joined to one
// console port. Text goes out on pipeOut; what the guest writes arrives on
// pipeIn, is cut into top-level JSON objects, decoded as PipeActionResult and
// handed to the message handler.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TeskEngineCore/Communicator/PipeAction.hpp"

namespace tesk {

class Logger;

enum class CommunicatorType { daemon, agent };

class Communicator : public std::enable_shared_from_this<Communicator> {
public:
    using MessageHandler = std::function<void(const PipeActionResult&)>;

    // A waiting handler for one kind of guest reply. onReplaced runs (outside
    // the channel's lock) when a newer handler of the same kind takes its
    // place, so a waiter that will never hear back can finish.
    struct ActionHandler {
        std::function<void(const PipeActionResult&)> onReply;
        std::function<void()> onReplaced;
    };

    // Framing limits: an incomplete object older than the deadline when a
    // later chunk arrives, or larger than the cap, is dropped.
    struct Limits {
        std::chrono::milliseconds readDeadline{5000};
        std::size_t maxMessageSize = 16 * 1024 * 1024;
        // Bytes queued for the guest beyond which new sends are dropped.
        std::size_t maxPendingSendBytes = 64 * 1024 * 1024;
        // The clock of the deadline; the steady clock when empty (a test setting).
        std::function<std::chrono::steady_clock::time_point()> clock;
    };

    // init(type:): builds both pipes (close-on-exec; the machine duplicates
    // the two guest ends into its guest) and starts the reading and writing
    // threads, which hold the channel only weakly.
    static std::shared_ptr<Communicator> create(std::optional<CommunicatorType> type = std::nullopt);
    static std::shared_ptr<Communicator> create(std::optional<CommunicatorType> type, Limits limits);
    ~Communicator();
    Communicator(const Communicator&) = delete;
    Communicator& operator=(const Communicator&) = delete;

    // Stores the handler, replacing (and notifying) an earlier one of the kind.
    void setActionHandler(PipeActionType kind, ActionHandler handler);
    std::optional<ActionHandler> actionHandler(PipeActionType kind) const;

    std::optional<CommunicatorType> type() const;
    void setType(std::optional<CommunicatorType> type);
    void onInit(CommunicatorType type);

    // Queues the text's bytes for the guest, exactly those bytes, and returns
    // at once: a guest that does not read never blocks the caller, and a
    // closed guest end never raises SIGPIPE. Sends on one channel keep their
    // order and never interleave. logAs replaces the text in the debug line
    // (for texts that must not be logged).
    void send(const std::string& text, std::optional<std::string> logAs = std::nullopt);

    void onMessageReceived(MessageHandler handler);

    // The guest's two pipe ends, owned by the channel (borrow, do not close):
    // the guest reads what is sent and writes what is received.
    int pipeOutHandleForReading() const;
    int pipeInHandleForWriting() const;

    // Waits until every queued send has been written to the pipe or dropped;
    // false when the time passes first.
    bool flushSends(std::chrono::milliseconds limit);

    // What the reading side has done so far, for observers that must know a
    // chunk was taken in: bytes read and handled, and bytes of the object now
    // collected.
    std::size_t bytesRead() const;
    std::size_t bufferedByteCount() const;

    struct Impl;

private:
    Communicator(std::optional<CommunicatorType> type, Limits limits);
    void listenForMessages();
    void readHandler(const char* data, std::size_t size);

    mutable std::mutex mutex_;
    std::map<PipeActionType, ActionHandler> actionHandlers_;
    std::optional<CommunicatorType> type_;
    std::shared_ptr<Impl> impl_;  // shared with the channel's threads
};

}  // namespace tesk
