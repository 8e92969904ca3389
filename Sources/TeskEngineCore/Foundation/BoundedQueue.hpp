#pragma once

// Holds a few items between two pipeline stages, so a fast stage waits for a
// slow one instead of piling up memory. push() waits while full and returns
// false once the queue is stopped; pop() returns nullopt at the end (closed
// and empty) or once stopped. stop() wakes every waiter on both sides, for a
// stage that failed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tesk {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

    bool push(T item) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return stopped_ || items_.size() < capacity_; });
        if (stopped_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return stopped_ || closed_ || !items_.empty(); });
        if (stopped_ || items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }
    // No more items: pop() drains what is held, then ends.
    void close() {
        std::lock_guard guard(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
    }
    void stop() {
        std::lock_guard guard(mutex_);
        stopped_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

private:
    size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<T> items_;
    bool closed_ = false, stopped_ = false;
};

}  // namespace tesk
