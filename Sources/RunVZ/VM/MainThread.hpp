#pragma once

// Runs work on the main thread (where the machine and the window state live)
// from a worker, or on a thread of its own, waiting for its result. A wait
// can be given up: the work then still runs, but nobody waits for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "Platform/Dispatch/Dispatch.hpp"

namespace tesk::runvz {

// Thrown when a wait on the main thread or the guest was given up.
class MainThreadWaitAbandoned : public std::exception {
public:
    const char* what() const noexcept override { return "the wait was given up"; }
};

namespace detail {

// Waits until ready() holds, polling giveUp() (when given) every few
// milliseconds; returns false when it gave up.
bool waitOrGiveUp(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::function<bool()>& ready,
                  const std::function<bool()>& giveUp);

// Hands the work to post, which runs it once somewhere else, and waits for
// its result, or gives up.
template <class Post, class F>
auto runElsewhere(Post&& post, F&& work, const std::function<bool()>& giveUp) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    };
    auto state = std::make_shared<State>();
    post([state, work = std::forward<F>(work)]() mutable {
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                work();
            } else {
                auto result = work();
                std::lock_guard lock(state->mutex);
                state->value.emplace(std::move(result));
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        state->error = error;
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock lock(state->mutex);
    if (!detail::waitOrGiveUp(lock, state->cv, [&] { return state->done; }, giveUp)) throw MainThreadWaitAbandoned();
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<R>) return std::move(*state->value);
}

}  // namespace detail

template <class F>
auto onMain(F&& work, const std::function<bool()>& giveUp = {}) -> std::invoke_result_t<F> {
    return detail::runElsewhere([](std::function<void()> task) { platform::DispatchQueue::main().async(std::move(task)); },
                                std::forward<F>(work), giveUp);
}

// For a blocking step that must not hold up the main thread, so that the
// caller can stop waiting for it (the step then finishes unobserved).
template <class F>
auto runBounded(F&& work, const std::function<bool()>& giveUp = {}) -> std::invoke_result_t<F> {
    return detail::runElsewhere([](std::function<void()> task) { std::thread(std::move(task)).detach(); },
                                std::forward<F>(work), giveUp);
}

}  // namespace tesk::runvz
