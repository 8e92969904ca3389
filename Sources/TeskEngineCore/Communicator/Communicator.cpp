/*
 * Runs a two-way pipe channel with one reading and one writing thread. Incoming chunks go from
 * poll and read through readHandler and the framer to deliver, which decodes each object and calls
 * the message handler. Outgoing text is queued by send and written by writeLoop, so callers do not
 * wait for the guest. Both threads share ownership of Impl, which keeps descriptors, queue and
 * locks alive until they end. The destructor sets stopping, then wakes both threads, then joins
 * them.
 */
#include "TeskEngineCore/Communicator/Communicator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Communicator/JSONFramer.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/JSONReader.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk {

namespace {

constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kPipeSize = 1024 * 1024;

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throwErrno("fcntl");
}

// A SIGPIPE raised by our own write on a closed pipe is directed at this
// thread, where it is blocked; take it back so it never reaches the process.
void discardPendingSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    // The zero timeout makes this a poll: it takes a pending signal or fails at once. The caller
    // must have SIGPIPE blocked, as writeLoop arranges for its thread.
    while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
}

}  // namespace

struct Communicator::Impl {
    Limits limits;
    FileDescriptor inReadFd, inWriteFd, outReadFd, outWriteFd;
    FileDescriptor wakeFd;  // eventfd, readable once the channel is going away
    // Plain copies of the descriptor numbers for system calls; ownership stays with the
    // FileDescriptor members above.
    int inRead = -1, inWrite = -1, outRead = -1, outWrite = -1, wake = -1;
    std::shared_ptr<Logger> logger;

    // Message handler (set from any thread, called on the reading thread).
    std::mutex handlerMutex;
    MessageHandler handler;

    // Touched only on the reading thread.
    std::optional<JSONFramer> framer;
    // Atomic because the reading thread updates these counts while other threads may query them.
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> buffered{0};

    // Sending.
    std::mutex sendMutex;
    std::condition_variable sendCv;
    std::deque<std::string> queue;
    // Covers the queued messages and the one being written, since writeLoop subtracts a message
    // after writeOut has finished with it.
    std::size_t pendingBytes = 0;
    // True while a message has left the queue but is not yet finished. Without it flushSends would
    // see an empty queue and return too early.
    bool writing = false;
    bool stopping = false;

    std::thread reader;
    std::thread writer;

    std::chrono::steady_clock::time_point now() const {
        return limits.clock ? limits.clock() : std::chrono::steady_clock::now();
    }

    void logDropped(std::size_t bytes) const {
        if (logger) logger->error("Failed to decode message from VM. Bytes read: " + std::to_string(bytes));
    }

    void deliver(const std::string& text) {
        std::optional<PipeActionResult> result;
        // With exceptions turned off, malformed text yields a discarded value instead of a throw,
        // so bad JSON and a wrong record shape both end in the same drop below.
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        std::size_t size = text.size();
        if (!doc.is_discarded()) {
            try {
                result = PipeActionResult::fromJSON(std::move(doc));
            } catch (const JSONDecodingError&) {
                // Not a result record: dropped below like text that is no JSON.
            }
        }
        if (!result) {
            logDropped(size);
            return;
        }
        if (logger) logger->debug("Received from VM: " + result->description());
        MessageHandler call;
        {
            // The handler is copied under the lock and called after its release, so it can itself
            // call onMessageReceived without deadlock. A replacement made during a call takes
            // effect with the next message.
            std::lock_guard lock(handlerMutex);
            call = handler;
        }
        if (!call) return;
        try {
            call(*result);
        } catch (const std::exception& e) {
            // One message's failure ends neither the channel nor the process.
            if (logger) logger->error(std::string("Failed to handle message from VM: ") + e.what());
        } catch (...) {
            if (logger) logger->error("Failed to handle message from VM");
        }
    }

    // Hands over each complete object of the chunk in order.
    void scan(const char* data, std::size_t size) {
        framer->feed(data, size, now());
        buffered = framer->bufferedByteCount();
    }

    void writeLoop() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        // Blocking the signal for this thread turns a write to a closed pipe into an EPIPE result
        // that writeOut can handle, and keeps the signal pending for discardPendingSigpipe.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        for (;;) {
            std::string message;
            {
                std::unique_lock lock(sendMutex);
                sendCv.wait(lock, [&] { return stopping || !queue.empty(); });
                // Stopping wins over queued work: messages still waiting when the channel is
                // destroyed are not written. A caller that needs them out must use flushSends
                // first.
                if (stopping) return;
                message = std::move(queue.front());
                queue.pop_front();
                writing = true;
            }
            // The write runs without sendMutex, so send can keep queueing while the guest pipe is
            // full.
            bool ok = writeOut(message);
            {
                std::lock_guard lock(sendMutex);
                pendingBytes -= message.size();
                writing = false;
            }
            // Wakes flushSends, which waits on the same condition variable for an empty queue and
            // no write in progress.
            sendCv.notify_all();
            // A failed message alone does not end the loop; the next one is tried unless the
            // channel is stopping.
            if (!ok && stoppingNow()) return;
        }
    }

    bool stoppingNow() {
        std::lock_guard lock(sendMutex);
        return stopping;
    }

    // Whole message or nothing more: a full pipe is waited out (the channel
    // going away ends the wait), a closed guest end drops the message.
    bool writeOut(const std::string& message) {
        std::size_t done = 0;
        while (done < message.size()) {
            // A non-blocking write may take part of the message. If 10 bytes are due and 4 are
            // accepted, done becomes 4 and the next call offers the remaining 6.
            ssize_t n = retryOnInterrupt([&] { return ::write(outWrite, message.data() + done, message.size() - done); });
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                // Waiting on the wake descriptor as well lets the destructor end a wait on a guest
                // that has stopped reading; otherwise its join could hang.
                pollfd fds[2] = {{outWrite, POLLOUT, 0}, {wake, POLLIN, 0}};
                if (retryOnInterrupt([&] { return ::poll(fds, 2, -1); }) < 0) return false;
                if (fds[1].revents & POLLIN) return false;
                continue;
            }
            // Saved first because the signal cleanup and the logger may change errno.
            int err = errno;
            if (err == EPIPE) discardPendingSigpipe();
            if (logger) logger->error("Failed to send message to VM: " + errnoText(err));
            return false;
        }
        return true;
    }
};

std::shared_ptr<Communicator> Communicator::create(std::optional<CommunicatorType> type) {
    return create(type, Limits{});
}

std::shared_ptr<Communicator> Communicator::create(std::optional<CommunicatorType> type, Limits limits) {
    std::shared_ptr<Communicator> channel(new Communicator(std::nullopt, std::move(limits)));
    // Threads start here rather than in the constructor because weak_from_this is usable only once
    // a shared_ptr owns the object.
    channel->listenForMessages();
    channel->setType(type);
    return channel;
}

Communicator::Communicator(std::optional<CommunicatorType> type, Limits limits)
    : type_(type), impl_(std::make_shared<Impl>()) {
    impl_->limits = std::move(limits);
    impl_->logger = TeskEngineCoreLogger::shared().logger();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throwErrno("pipe2");
    // Each end gets its owner right after creation, so a later throw in this constructor does not
    // lose the descriptors.
    impl_->inReadFd.reset(in[0]);
    impl_->inWriteFd.reset(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) throwErrno("pipe2");
    impl_->outReadFd.reset(out[0]);
    impl_->outWriteFd.reset(out[1]);
    impl_->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->wakeFd) throwErrno("eventfd");
    impl_->inRead = in[0];
    impl_->inWrite = in[1];
    impl_->outRead = out[0];
    impl_->outWrite = out[1];
    impl_->wake = impl_->wakeFd.get();
    // Larger pipes cut the hand-offs between guest and host per large
    // message; the system's limit may refuse it, which only costs speed.
    ::fcntl(impl_->inRead, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    ::fcntl(impl_->outWrite, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    // Only the host's ends become non-blocking. Each pipe end has its own status flags, so the
    // ends lent to the guest keep blocking reads and writes.
    setNonBlocking(impl_->inRead);
    setNonBlocking(impl_->outWrite);
    // The framer lives inside Impl, so its callbacks hold a plain pointer. A shared_ptr here would
    // form a cycle and keep Impl alive forever.
    Impl* impl = impl_.get();
    impl_->framer.emplace(JSONFramer::Limits{impl_->limits.readDeadline, impl_->limits.maxMessageSize},
                          [impl](std::string text) { impl->deliver(text); },
                          [impl](std::size_t bytes) { impl->logDropped(bytes); });
}

Communicator::~Communicator() {
    {
        std::lock_guard lock(impl_->sendMutex);
        // Set under the mutex so the writer cannot test the flag, miss the notification and then
        // sleep. The notification reaches an idle writer; the eventfd reaches threads blocked in
        // poll.
        impl_->stopping = true;
    }
    impl_->sendCv.notify_all();
    uint64_t one = 1;
    // Nothing reads this counter back, so the descriptor stays readable and one write wakes both
    // threads.
    [[maybe_unused]] ssize_t n = ::write(impl_->wake, &one, sizeof one);
    for (std::thread* t : {&impl_->reader, &impl_->writer}) {
        if (!t->joinable()) continue;
        // The last owner may let go inside a handler on the reading thread.
        if (t->get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself. The detached reader still holds its own Impl reference,
            // finds the wake descriptor readable on its next pass and returns.
            t->detach();
        } else {
            t->join();
        }
    }
}

void Communicator::listenForMessages() {
    // The reader holds the channel weakly, since a strong reference would keep the destructor, and
    // so the stop signal, from ever running.
    std::weak_ptr<Communicator> weak = weak_from_this();
    std::shared_ptr<Impl> impl = impl_;
    impl->writer = std::thread([impl] { impl->writeLoop(); });
    impl->reader = std::thread([weak, impl] {
        std::vector<char> chunk(kReadChunk);
        for (;;) {
            pollfd fds[2] = {{impl->inRead, POLLIN, 0}, {impl->wake, POLLIN, 0}};
            if (retryOnInterrupt([&] { return ::poll(fds, 2, -1); }) < 0) return;
            // Checked before the data, so shutdown takes precedence over bytes still in the pipe.
            if (fds[1].revents & POLLIN) return;
            ssize_t n = retryOnInterrupt([&] { return ::read(impl->inRead, chunk.data(), chunk.size()); });
            if (n < 0) {
                if (errno == EAGAIN) continue;
                return;
            }
            // Holds the channel for the length of this chunk, so it cannot be destroyed while its
            // handler runs.
            auto channel = weak.lock();
            if (!channel) {
                if (impl->logger) impl->logger->error("Failed to call read handler with message received from VM");
                return;
            }
            channel->readHandler(chunk.data(), static_cast<std::size_t>(n));
            if (n == 0) return;  // every writer is gone: nothing more can come
        }
    });
}

void Communicator::readHandler(const char* data, std::size_t size) {
    impl_->scan(data, size);
    // Added after the scan, so an observer who sees the new total knows that the handlers for this
    // chunk have returned.
    impl_->bytes += size;
}

void Communicator::setActionHandler(PipeActionType kind, ActionHandler handler) {
    std::optional<ActionHandler> old;
    {
        std::lock_guard lock(mutex_);
        auto it = actionHandlers_.find(kind);
        if (it != actionHandlers_.end()) {
            old = std::move(it->second);
            it->second = std::move(handler);
        } else {
            actionHandlers_.emplace(kind, std::move(handler));
        }
    }
    // Called after the lock is released, so the callback may use setActionHandler or actionHandler
    // on this channel without deadlock.
    if (old && old->onReplaced) old->onReplaced();
}

std::optional<Communicator::ActionHandler> Communicator::actionHandler(PipeActionType kind) const {
    std::lock_guard lock(mutex_);
    auto it = actionHandlers_.find(kind);
    if (it == actionHandlers_.end()) return std::nullopt;
    return it->second;
}

std::optional<CommunicatorType> Communicator::type() const {
    std::lock_guard lock(mutex_);
    return type_;
}

void Communicator::setType(std::optional<CommunicatorType> type) {
    std::lock_guard lock(mutex_);
    type_ = type;
}

void Communicator::onInit(CommunicatorType type) { setType(type); }

void Communicator::send(const std::string& text, std::optional<std::string> logAs) {
    if (impl_->logger) impl_->logger->debug("Sending to VM: " + (logAs ? *logAs : text));
    {
        std::lock_guard lock(impl_->sendMutex);
        if (impl_->stopping) return;
        // The limit applies only when something is already waiting, so one text larger than the
        // limit still goes out on an idle channel. With the default 64 MiB limit and 60 MiB
        // pending, a 4 MiB text is accepted and a 5 MiB text is dropped.
        bool busy = !impl_->queue.empty() || impl_->writing;
        if (busy && impl_->pendingBytes + text.size() > impl_->limits.maxPendingSendBytes) {
            if (impl_->logger)
                impl_->logger->error("Failed to send message to VM: " + std::to_string(impl_->pendingBytes) +
                                     " bytes still wait for the guest");
            return;
        }
        impl_->queue.push_back(text);
        impl_->pendingBytes += text.size();
    }
    impl_->sendCv.notify_all();
}

bool Communicator::flushSends(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->sendMutex);
    // An idle channel returns true at once. True does not mean the guest has read anything, only
    // that the writer has finished with each message.
    return impl_->sendCv.wait_for(lock, limit, [&] { return impl_->queue.empty() && !impl_->writing; });
}

void Communicator::onMessageReceived(MessageHandler handler) {
    std::lock_guard lock(impl_->handlerMutex);
    impl_->handler = std::move(handler);
}

int Communicator::pipeOutHandleForReading() const { return impl_->outRead; }
int Communicator::pipeInHandleForWriting() const { return impl_->inWrite; }

std::size_t Communicator::bytesRead() const { return impl_->bytes; }
std::size_t Communicator::bufferedByteCount() const { return impl_->buffered; }

}  // namespace tesk
