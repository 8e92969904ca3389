#pragma once

// The main thread's run loop, dispatch queues for background work, and
// signal sources that deliver signals to a queue.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tesk::platform {

// Runs posted tasks on the thread that calls run(), until stop().
class RunLoop {
public:
    static RunLoop& main();

    RunLoop() = default;
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Runs tasks in the order posted until stop() is called; the stop takes
    // effect after the running task. A stop issued while the loop is not
    // running makes the next run() return at once; tasks left in the queue
    // wait for a later run().
    void run();
    // Like run(), but returns after the time passes; returns whether it was stopped.
    bool runFor(std::chrono::milliseconds limit);
    void stop();
    void post(std::function<void()> task);
    bool isRunning() const;
    // Whether the calling thread is the one running the loop now (a caller
    // that would wait for the loop's own tasks must not block there).
    bool isCurrent() const;

private:
    bool runUntil(std::chrono::steady_clock::time_point deadline, bool bounded);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopRequested_ = false;
    bool running_ = false;
    std::thread::id runner_;
};

class DispatchQueue {
public:
    // The concurrent background queue: each task runs on a pool thread.
    static DispatchQueue& global();
    // Tasks run on the main run loop.
    static DispatchQueue& main();

    // A serial queue with a thread of its own.
    explicit DispatchQueue(std::string label);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> task);
    // Runs the task and waits for it (never call on the queue's own thread).
    void sync(const std::function<void()>& task);
    // Runs the task after the delay; dropped when the queue is gone by then.
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> task);

private:
    enum class Kind { serial, concurrent, mainLoop };
    DispatchQueue(std::string label, Kind kind);
    void worker();

    std::string label_;
    Kind kind_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    // Lets a delayed task find out whether its queue still exists.
    struct Liveness {
        std::mutex mutex;
        DispatchQueue* queue;
    };
    std::shared_ptr<Liveness> liveness_;
};

// Delivers a signal to a handler on a queue. While at least one source for
// a signal is active, the signal's default action does not happen; each
// delivery runs the handler once (deliveries arriving while one is still
// pending are merged). Signals are caught by a minimal handler that wakes a
// dedicated thread, so no thread's signal mask is changed and children
// started with exec get the default actions back.
class DispatchSignalSource {
public:
    DispatchSignalSource(int signal, DispatchQueue& queue);
    ~DispatchSignalSource();
    DispatchSignalSource(const DispatchSignalSource&) = delete;
    DispatchSignalSource& operator=(const DispatchSignalSource&) = delete;

    void setEventHandler(std::function<void()> handler);
    void activate();
    // No handler runs after cancel() returns (one already running may finish).
    void cancel();
    bool isCancelled() const;
    int signal() const { return signal_; }

    struct State;

private:
    int signal_;
    std::shared_ptr<State> state_;
};

}  // namespace tesk::platform
