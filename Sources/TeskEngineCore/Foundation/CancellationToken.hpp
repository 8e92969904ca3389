#pragma once

// Explicit cancellation for long operations (transfers, back-off
// waits). A token may have a parent: cancelling the parent cancels it too,
// so one pull or push can cancel all of its transfers at once.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class CancellationToken {
public:
    CancellationToken() = default;
    explicit CancellationToken(std::shared_ptr<const CancellationToken> parent) {
        if (parent) parents_.push_back(std::move(parent));
    }
    // Cancelled when any of the parents is.
    explicit CancellationToken(std::vector<std::shared_ptr<const CancellationToken>> parents) {
        for (auto& p : parents) {
            if (p) parents_.push_back(std::move(p));
        }
    }

    void cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        cv_.notify_all();
    }

    bool isCancelled() const {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return true;
        }
        for (const auto& p : parents_) {
            if (p->isCancelled()) return true;
        }
        return false;
    }

    // Waits for the duration; returns false as soon as the token (or a
    // parent) is cancelled, true when the whole duration passed.
    bool sleepFor(std::chrono::nanoseconds duration) const {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        // Parents are polled; the own flag wakes the wait at once.
        const auto slice = std::chrono::milliseconds(parents_.empty() ? 1000 : 20);
        std::unique_lock lock(mutex_);
        while (!cancelled_) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return true;
            lock.unlock();
            for (const auto& p : parents_) {
                if (p->isCancelled()) return false;
            }
            lock.lock();
            cv_.wait_until(lock, std::min(deadline, now + slice), [&] { return cancelled_; });
        }
        return false;
    }

private:
    std::vector<std::shared_ptr<const CancellationToken>> parents_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool cancelled_ = false;
};

// Thrown when a wait ends because its task was cancelled.
class CancellationError : public PlainError {
public:
    std::string description() const override { return "CancellationError()"; }
};

inline bool isCancelled(const std::shared_ptr<const CancellationToken>& token) {
    return token && token->isCancelled();
}

}  // namespace tesk
