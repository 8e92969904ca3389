/*
 * Passes one writer's progress to waiting readers through a single state guarded by a mutex. Each
 * writer call changes the state under the lock and then wakes the waiters, which recheck it and
 * leave with a copy, so a digest is seen together with its final size.
 */
#include "TeskEngineCore/Image/OCI/GrowingBlob.hpp"

#include <chrono>
#include <limits>

namespace tesk {

void GrowingBlob::appended(int64_t written) {
    {
        std::lock_guard guard(mutex_);
        state_.written = written;
    }
    changed_.notify_all();
}

void GrowingBlob::finish(std::string digest, int64_t size) {
    {
        std::lock_guard guard(mutex_);
        state_.written = size;
        state_.digest = std::move(digest);
        state_.finished = true;
    }
    changed_.notify_all();
}

void GrowingBlob::abandon() {
    {
        std::lock_guard guard(mutex_);
        if (state_.finished) return;
        state_.abandoned = true;
    }
    changed_.notify_all();
}

GrowingBlob::State GrowingBlob::waitFor(int64_t bytes, const std::shared_ptr<const CancellationToken>& token) const {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Tested before the token, so bytes already there are returned even to a cancelled reader.
        if (state_.finished || state_.abandoned || state_.written >= bytes) return state_;
        if (isCancelled(token)) throw CancellationError();
        // The token has no way to wake this wait: look at it now and then.
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

GrowingBlob::State GrowingBlob::waitUntilFinished(const std::shared_ptr<const CancellationToken>& token) const {
    // No real size reaches this maximum, so finishing or abandoning ends the wait.
    return waitFor(std::numeric_limits<int64_t>::max(), token);
}

GrowingBlob::State GrowingBlob::state() const {
    std::lock_guard guard(mutex_);
    return state_;
}

}  // namespace tesk
