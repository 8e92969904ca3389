/*
 * Runs each task on its own thread and keeps the number running within a limit. A slot is taken
 * and given back under one mutex, and an ending thread leaves its id for a later call to join. The
 * first exception stays stored, so start, tryStart and waitAll throw it again on every later call.
 */
#include "TeskEngineCore/Image/BoundedTaskGroup.hpp"

#include <algorithm>

namespace tesk {

// A limit of 0 or -3 becomes 1; otherwise start would wait for a slot that never comes free.
BoundedTaskGroup::BoundedTaskGroup(int limit, std::shared_ptr<const CancellationToken> parent)
    : limit_(std::max(1, limit)), token_(std::make_shared<CancellationToken>(std::move(parent))) {}

BoundedTaskGroup::~BoundedTaskGroup() {
    token_->cancel();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return running_ == 0; });
    lock.unlock();
    // A thread still uses token_ and cv_ after its decrement of running_, so it must be joined
    // before the members go.
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void BoundedTaskGroup::joinFinished() {
    // Called with the mutex held: join the threads that said they are done.
    for (auto id : finished_) {
        auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
        if (it != threads_.end()) {
            // Joining with the mutex held cannot deadlock: a thread lists its id in its last
            // locked section.
            it->join();
            threads_.erase(it);
        }
    }
    finished_.clear();
}

void BoundedTaskGroup::failAndDrain() {
    token_->cancel();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return running_ == 0; });
    joinFinished();
    std::rethrow_exception(firstError_);
}

void BoundedTaskGroup::launch(std::function<void()> task) {
    ++running_;
    threads_.emplace_back([this, task = std::move(task)] {
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard guard(mutex_);
            if (error && !firstError_) firstError_ = error;
            --running_;
            finished_.push_back(std::this_thread::get_id());
        }
        if (error) token_->cancel();
        cv_.notify_all();
    });
}

void BoundedTaskGroup::start(std::function<void()> task) {
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return running_ < limit_ || firstError_; });
        joinFinished();
        if (!firstError_) {
            launch(std::move(task));
            return;
        }
    }
    failAndDrain();
}

bool BoundedTaskGroup::tryStart(std::function<void()> task) {
    {
        std::unique_lock lock(mutex_);
        joinFinished();
        // Checked before the limit, so a full group that has failed throws instead of returning
        // false.
        if (!firstError_) {
            if (running_ >= limit_) return false;
            launch(std::move(task));
            return true;
        }
    }
    failAndDrain();
    return false;
}

void BoundedTaskGroup::waitAll() {
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return running_ == 0; });
        joinFinished();
        if (!firstError_) return;
    }
    failAndDrain();
}

}  // namespace tesk
