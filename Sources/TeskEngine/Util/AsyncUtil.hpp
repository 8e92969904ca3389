#pragma once

// Runs work from a synchronous command while the calling thread (the main
// thread) runs its run loop. SIGINT and SIGTERM end the process at once with
// status 0 while the work runs, after the cancellation handler the work has
// installed for its current step (a stream's "... cancelled." line and the
// call's cancellation); afterwards they have their default effect.
// runToCompletion instead lets cancelled work finish before it returns.

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <signal.h>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "Platform/Dispatch/Dispatch.hpp"
#include "TeskEngineCore/Foundation/SignalHandler.hpp"

namespace tesk::cli {

class AsyncUtil {
public:
    // The token the signal handlers set before the process ends; long work
    // may poll it.
    struct Cancellation {
        mutable std::atomic<bool> cancelled{false};

        // Runs body with onCancel as the step's handler: a signal while body
        // runs calls onCancel (once) before the process ends.
        template <typename Body>
        auto withCancellationHandler(std::function<void()> onCancel, Body&& body) const -> decltype(body()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handler_ = std::move(onCancel);
            }
            struct Reset {
                const Cancellation& c;
                ~Reset() {
                    std::lock_guard<std::mutex> lock(c.mutex_);
                    c.handler_ = nullptr;
                    // Cancelled by a signal: the process is ending; the step
                    // must neither act on its failure nor free what the
                    // handler may still touch.
                    while (c.cancelled.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
                }
            } reset{*this};
            return body();
        }

        // Marks the work cancelled and runs the current handler, if any.
        void cancel() const {
            // The handler runs under the lock, so the step cannot end and
            // destroy its call while the handler cancels it.
            std::lock_guard<std::mutex> lock(mutex_);
            auto handler = std::exchange(handler_, nullptr);
            cancelled.store(true);
            if (handler) handler();
        }

    private:
        mutable std::mutex mutex_;
        mutable std::function<void()> handler_;
    };

    template <typename T>
    static T asyncRunLoop(std::function<T(const Cancellation&)> work) {
        auto& loop = platform::RunLoop::main();
        auto cancellation = std::make_shared<Cancellation>();
        // Written by the worker before it stops the loop, read after run() returns.
        auto result = std::make_shared<std::optional<T>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The handlers go in before the work starts, so a signal the work
        // provokes at once is not lost.
        auto onSignal = [cancellation] {
            // The streams stay this thread's from before the handler's line
            // to the end, so nothing the work prints meanwhile (a progress
            // line) can come after it.
            ::flockfile(stdout);
            ::flockfile(stderr);
            cancellation->cancel();
            // _Exit skips the stdio flush: what was printed must not be lost.
            std::cout.flush();
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(0);
        };
        SignalHandler interrupt(SIGINT, onSignal);
        SignalHandler terminate(SIGTERM, onSignal);
        // An exception escaping the work goes back to the caller, whose
        // error handling makes the exit; on the worker it would terminate.
        auto failure = std::make_shared<std::exception_ptr>();
        std::thread worker([work = std::move(work), cancellation, result, failure, done, &loop] {
            try {
                *result = work(*cancellation);
            } catch (...) {
                *failure = std::current_exception();
            }
            // A cancelled step's failure is no result: the signal handler
            // that cancelled it ends the process.
            if (cancellation->cancelled.load()) return;
            done->store(true);
            // A stop posted before run() starts is kept by the loop.
            loop.stop();
        });
        worker.detach();
        while (!done->load()) loop.run();
        interrupt.cancel();
        terminate.cancel();
        if (*failure) std::rethrow_exception(*failure);
        return std::move(**result);
    }

    static void asyncRunLoop(std::function<void(const Cancellation&)> work) {
        asyncRunLoop<bool>([work = std::move(work)](const Cancellation& c) {
            work(c);
            return true;
        });
    }

    // For work that must never be cut short, because it holds the user's
    // data in a state only it can undo: SIGINT and SIGTERM call onSignal
    // (once) and the work runs on to its end, its clean-up included. Returns
    // the first signal that came, or 0; the work's failure is raised again
    // only when none did, since a signal's cancellation is no failure to
    // report.
    static int runToCompletion(std::function<void()> onSignal, std::function<void()> work) {
        auto& loop = platform::RunLoop::main();
        auto interrupted = std::make_shared<std::atomic<int>>(0);
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto failure = std::make_shared<std::exception_ptr>();
        auto onceOnSignal = [interrupted, onSignal = std::move(onSignal)](int sig) {
            int none = 0;
            if (interrupted->compare_exchange_strong(none, sig) && onSignal) onSignal();
        };
        SignalHandler interrupt(SIGINT, [onceOnSignal] { onceOnSignal(SIGINT); });
        SignalHandler terminate(SIGTERM, [onceOnSignal] { onceOnSignal(SIGTERM); });
        std::thread worker([work = std::move(work), failure, done, &loop] {
            try {
                work();
            } catch (...) {
                *failure = std::current_exception();
            }
            done->store(true);
            loop.stop();
        });
        while (!done->load()) loop.run();
        worker.join();
        interrupt.cancel();
        terminate.cancel();
        if (int sig = interrupted->load()) return sig;
        if (*failure) std::rethrow_exception(*failure);
        return 0;
    }

    // Ends the process by the signal's default effect (the status a shell
    // shows as 128 + the signal), after what was printed is out.
    [[noreturn]] static void endBySignal(int sig) {
        std::cout.flush();
        std::fflush(stdout);
        std::fflush(stderr);
        ::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(sig);
        // Blocked on another thread or caught after all: the shell's status.
        std::_Exit(128 + sig);
    }

    // The same for work that may fail: its failure is raised again on the
    // calling thread once the loop has returned.
    static void run(std::function<void(const Cancellation&)> work) {
        auto failure = asyncRunLoop<std::exception_ptr>([work = std::move(work)](const Cancellation& c) {
            try {
                work(c);
            } catch (...) {
                return std::current_exception();
            }
            return std::exception_ptr();
        });
        if (failure) std::rethrow_exception(failure);
    }
};

}  // namespace tesk::cli
