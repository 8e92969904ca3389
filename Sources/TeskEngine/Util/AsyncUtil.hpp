#pragma once

// Runs work from a synchronous command while the calling thread (the main
// thread) runs its run loop. SIGINT and SIGTERM end the process at once with
// status 0 while the work runs; afterwards they have their default effect.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "Platform/Dispatch/Dispatch.hpp"
#include "TeskEngineCore/SignalHandler.hpp"

namespace tesk {

class AsyncUtil {
public:
    // The token the signal handlers set before the process ends; long work
    // may poll it.
    struct Cancellation {
        std::atomic<bool> cancelled{false};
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
            cancellation->cancelled.store(true);
            // _Exit skips the stdio flush: what was printed must not be lost.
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
};

}  // namespace tesk
