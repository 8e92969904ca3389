/*
 * Polls the call from a thread of its own until it is cancelled or this object goes.
 */
#include "TeskEngineServer/Models/CallCancellation.hpp"

namespace tesk::server {

CallCancellation::CallCancellation(const ServerCallContext& call, std::chrono::milliseconds pollInterval)
    : call_(call) {
    watcher_ = std::thread([this, pollInterval] {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (call_.isCancelled()) {
                token_->cancel();
                stopSource_.request_stop();
                return;
            }
            cv_.wait_for(lock, pollInterval, [this] { return done_; });
        }
    });
}

CallCancellation::~CallCancellation() {
    {
        // Set under the mutex, so the watcher cannot miss the wake-up between testing done_ and
        // starting to wait.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
}

}  // namespace tesk::server
