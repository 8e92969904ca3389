/*
 * Runs closures on a main-thread loop, on serial queues with one worker thread and on a shared
 * pool that grows on demand, and turns POSIX signals into closures on those queues. Work posted to
 * the main queue goes to the main run loop, so it waits until some thread runs that loop. A signal
 * travels from the handler through a pipe to a reader thread, which enqueues one task per
 * registered source on that source's queue. Queue and loop state is changed under a mutex that is
 * released while a task runs, so tasks may post more work or stop the loop.
 */
#include "Platform/Dispatch/Dispatch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include "Platform/Posix/SystemCalls.hpp"

namespace tesk::platform {

// ---- RunLoop

RunLoop& RunLoop::main() {
    // Allocated and not deleted, so threads still running during process exit can use the loop
    // after static destructors have begun.
    static RunLoop* loop = new RunLoop();
    return *loop;
}

void RunLoop::run() { runUntil({}, false); }

bool RunLoop::runFor(std::chrono::milliseconds limit) {
    return runUntil(std::chrono::steady_clock::now() + limit, true);
}

// Returns true when a stop ended the run, false at the deadline. The deadline is looked at only
// once no task is queued: with a limit of 0 ms, tasks already waiting still run, and a long task
// overruns the limit.
bool RunLoop::runUntil(std::chrono::steady_clock::time_point deadline, bool bounded) {
    std::unique_lock lock(mutex_);
    running_ = true;
    runner_ = std::this_thread::get_id();
    for (;;) {
        // A stop takes effect after the task that issued it.
        while (!tasks_.empty() && !stopRequested_) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
        // The request is used up here, so one stop ends one run. A stop issued before the run
        // starts ends it at once, and queued tasks stay for the next run.
        if (stopRequested_) {
            stopRequested_ = false;
            running_ = false;
            return true;
        }
        auto ready = [this] { return stopRequested_ || !tasks_.empty(); };
        if (bounded) {
            if (!cv_.wait_until(lock, deadline, ready)) {
                running_ = false;
                return false;
            }
        } else {
            cv_.wait(lock, ready);
        }
    }
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    cv_.notify_all();
}

void RunLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
}

bool RunLoop::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool RunLoop::isCurrent() const {
    std::lock_guard lock(mutex_);
    return running_ && runner_ == std::this_thread::get_id();
}

// ---- DispatchQueue

DispatchQueue& DispatchQueue::global() {
    static DispatchQueue* queue = new DispatchQueue("global", Kind::concurrent);
    return *queue;
}

DispatchQueue& DispatchQueue::main() {
    static DispatchQueue* queue = new DispatchQueue("main", Kind::mainLoop);
    return *queue;
}

DispatchQueue::DispatchQueue(std::string label) : DispatchQueue(std::move(label), Kind::serial) {}

DispatchQueue::DispatchQueue(std::string label, Kind kind)
    : label_(std::move(label)), kind_(kind), liveness_(std::make_shared<Liveness>()) {
    liveness_->queue = this;
    // Only a serial queue starts its thread here: the pool starts threads as tasks arrive, and the
    // main queue has none.
    if (kind_ == Kind::serial) threads_.emplace_back([this] { worker(); });
}

DispatchQueue::~DispatchQueue() {
    {
        // Taking this lock waits out a delayed task that is just being enqueued; delayed tasks
        // that come due later find null and are dropped. It has to happen before the workers are
        // told to stop.
        std::lock_guard lock(liveness_->mutex);
        liveness_->queue = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void DispatchQueue::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        // Checked by emptiness, not by the stop flag, so tasks queued before destruction still run
        // before the join returns.
        if (tasks_.empty()) return;  // stopping, all done
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void DispatchQueue::async(std::function<void()> task) {
    if (kind_ == Kind::mainLoop) {
        RunLoop::main().post(std::move(task));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // A woken worker counts as idle until it gets the lock back, so idle threads are compared
        // with all queued tasks. With one idle worker and one task already queued, a second task
        // gives 1 < 2 and starts a thread, even if the first is not yet picked up.
        if (kind_ == Kind::concurrent && idle_ < tasks_.size()) {
            // Pool threads live as long as the process; the pool grows while
            // every thread is busy.
            std::thread([this] { worker(); }).detach();
        }
    }
    cv_.notify_one();
}

// Must not be called from a task on the same serial queue: it would wait for a task that only its
// own blocked thread could run.
void DispatchQueue::sync(const std::function<void()>& task) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    async([&] {
        task();
        std::lock_guard lock(m);
        done = true;
        // Notified under the lock because `m` and `cv` live on the waiting caller's stack: it
        // cannot return and destroy them before this call is through.
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

void DispatchQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    // Each delay takes a thread of its own. It holds the liveness record rather than the queue,
    // which may be gone when the sleep ends.
    std::thread([liveness = liveness_, delay, task = std::move(task)]() mutable {
        std::this_thread::sleep_for(delay);
        std::lock_guard lock(liveness->mutex);
        if (liveness->queue) liveness->queue->async(std::move(task));
    }).detach();
}

// ---- DispatchSignalSource

struct DispatchSignalSource::State {
    int signal;
    // Not owned: the queue must outlive deliveries to it.
    DispatchQueue* queue;
    std::mutex mutex;
    std::function<void()> handler;
    bool active = false;
    bool cancelled = false;
    // True from the moment a delivery is enqueued until it starts to run.
    std::atomic<bool> pending{false};
};

namespace {

int gWakePipe[2] = {-1, -1};

extern "C" void forwardSignal(int sig) {
    // The handler can interrupt any code, so it limits itself to an async-signal-safe write and
    // puts back the errno that write may change.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(gWakePipe[1], &byte, 1);
    errno = saved;
}

class SignalCenter {
public:
    static SignalCenter& shared() {
        static SignalCenter* center = new SignalCenter();
        return *center;
    }

    void add(const std::shared_ptr<DispatchSignalSource::State>& state) {
        std::lock_guard lock(mutex_);
        auto& list = sources_[state->signal];
        list.push_back(state);
        // The process-wide handler is installed with the first source for a signal; later ones
        // share it. The pipe exists by then, as the constructor ran before this call.
        if (list.size() == 1) {
            struct sigaction sa {};
            sa.sa_handler = forwardSignal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sigaction(state->signal, &sa, nullptr);
        }
    }

    void remove(const std::shared_ptr<DispatchSignalSource::State>& state) {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(state->signal);
        if (it == sources_.end()) return;
        std::erase(it->second, state);
        if (it->second.empty()) {
            // Back to "ignore": whoever created the source decides what follows.
            ::signal(state->signal, SIG_IGN);
            sources_.erase(it);
        }
    }

private:
    SignalCenter() {
        if (pipe2(gWakePipe, O_CLOEXEC) != 0) return;
        // The write end must never block inside a signal handler.
        fcntl(gWakePipe[1], F_SETFL, fcntl(gWakePipe[1], F_GETFL) | O_NONBLOCK);
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        unsigned char buf[64];
        for (;;) {
            ssize_t n = retryOnInterrupt([&] { return ::read(gWakePipe[0], buf, sizeof buf); });
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) deliver(buf[i]);
        }
    }

    void deliver(int sig) {
        std::vector<std::shared_ptr<DispatchSignalSource::State>> targets;
        {
            std::lock_guard lock(mutex_);
            auto it = sources_.find(sig);
            // Copied so that the lock is not held while tasks are enqueued.
            if (it != sources_.end()) targets = it->second;
        }
        for (auto& state : targets) {
            if (state->pending.exchange(true)) continue;  // merged into the pending one
            state->queue->async([state] {
                // Cleared before the handler is called, so a signal arriving during it enqueues
                // another run. Three signals before this point lead to one call.
                state->pending.store(false);
                std::function<void()> handler;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->cancelled || !state->active) return;
                    // Called from a copy outside the lock, so a handler may cancel its source or
                    // replace the handler.
                    handler = state->handler;
                }
                if (handler) handler();
            });
        }
    }

    std::mutex mutex_;
    std::map<int, std::vector<std::shared_ptr<DispatchSignalSource::State>>> sources_;
};

}  // namespace

DispatchSignalSource::DispatchSignalSource(int signal, DispatchQueue& queue)
    : signal_(signal), state_(std::make_shared<State>()) {
    state_->signal = signal;
    state_->queue = &queue;
}

DispatchSignalSource::~DispatchSignalSource() { cancel(); }

void DispatchSignalSource::setEventHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void DispatchSignalSource::activate() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->active || state_->cancelled) return;
        state_->active = true;
    }
    // Registered after the state's lock is released, so that lock and the center's are not held
    // together.
    SignalCenter::shared().add(state_);
}

// Deliveries that have not yet passed their check are dropped, but a handler already running is
// not waited for. A cancelled source cannot be activated again.
void DispatchSignalSource::cancel() {
    bool wasActive;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        wasActive = state_->active;
    }
    // A source that was not activated was not registered, so the signal's disposition is left
    // alone.
    if (wasActive) SignalCenter::shared().remove(state_);
}

bool DispatchSignalSource::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace tesk::platform
