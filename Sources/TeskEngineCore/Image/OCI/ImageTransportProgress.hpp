#pragma once

// The progress of one image's transfer as its parallel blob transfers
// report it: a running total under a lock, handed to one handler. It raises
// nothing of its own; what the handler raises fails the update.

#include <cstdint>
#include <functional>
#include <mutex>

namespace tesk {

// Adds up the bytes of all concurrent transfers of one image and hands the
// running total to the handler after each addition. The total is fixed at
// creation and is no cap.
class ImageTransportProgress {
public:
    // Called with (done, total); may throw, which fails the update. Calls may
    // overlap when transfers report at the same time.
    using Handler = std::function<void(int64_t done, int64_t total)>;

    ImageTransportProgress(int64_t totalSize, Handler progressHandler)
        : handler(std::move(progressHandler)), totalSize(totalSize) {}

    const Handler handler;
    const int64_t totalSize;

    int64_t progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }

    void update(int64_t bytes) {
        int64_t done;
        {
            std::lock_guard lock(mutex_);
            progress_ += bytes;
            done = progress_;
        }
        if (handler) handler(done, totalSize);
    }

    // Takes back bytes counted by a transfer that is to be repeated; the
    // handler hears of it with the next update.
    void withdraw(int64_t bytes) {
        std::lock_guard lock(mutex_);
        progress_ -= bytes;
    }

private:
    mutable std::mutex mutex_;
    int64_t progress_ = 0;
};

}  // namespace tesk
