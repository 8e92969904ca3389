#pragma once

// Hands large blocks of bytes from one producer to a fixed set of readers,
// every reader seeing every block in order, so that stages that each need
// all the bytes (a digest, a decoder) run beside one another rather than one
// behind the other. A block goes back to the producer once every reader has
// released it, so memory stays at `blocks` blocks whatever the pace.
//
// A wake carries a whole block: the producer fills one with as many small
// pieces as it gets and publishes it when full (or at the end), so threads
// meet once per block, not once per piece. A block's memory is allocated
// when the producer first needs it, and never cleared: a short blob costs
// the blocks it fills, not the ring's depth.
//
// Contract:
// - One producer: acquire() a block (waits while every block is held), fill
//   it, publish(used); close() once no more follow.
// - Reader r in [0, readers): next(r) gives the next block (waits for it),
//   release(r) hands it back; each next is followed by one release before
//   the next next. next returns nullptr at the end (closed and all read).
// - stop() is for a failure: every waiter wakes, acquire and next return
//   nullptr from then on.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tesk {

class BlockRing {
public:
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;  // blockSize() bytes
        size_t used = 0;
    };

    BlockRing(size_t blocks, size_t blockSize, size_t readers)
        : blocks_(std::max<size_t>(blocks, 1)),
          blockSize_(std::max<size_t>(blockSize, 1)),
          read_(std::max<size_t>(readers, 1), 0) {}

    // Throws std::bad_alloc when a block's memory cannot be had.
    Block* acquire() {
        std::unique_lock lock(mutex_);
        writable_.wait(lock, [&] { return stopped_ || published_ - slowest() < blocks_.size(); });
        if (stopped_) return nullptr;
        Block& block = blocks_[published_ % blocks_.size()];
        lock.unlock();
        // Only the producer touches a block that no reader holds.
        if (!block.bytes) block.bytes = std::make_unique_for_overwrite<uint8_t[]>(blockSize_);
        block.used = 0;
        return &block;
    }
    void publish(size_t used) {
        {
            std::lock_guard guard(mutex_);
            blocks_[published_ % blocks_.size()].used = used;
            ++published_;
        }
        readable_.notify_all();
    }
    void close() {
        {
            std::lock_guard guard(mutex_);
            closed_ = true;
        }
        readable_.notify_all();
    }
    void stop() {
        {
            std::lock_guard guard(mutex_);
            stopped_ = true;
        }
        readable_.notify_all();
        writable_.notify_all();
    }

    const Block* next(size_t reader) {
        std::unique_lock lock(mutex_);
        readable_.wait(lock, [&] { return stopped_ || closed_ || read_[reader] < published_; });
        if (stopped_ || read_[reader] == published_) return nullptr;
        return &blocks_[read_[reader] % blocks_.size()];
    }
    void release(size_t reader) {
        bool freed;
        {
            std::lock_guard guard(mutex_);
            const uint64_t before = slowest();
            ++read_[reader];
            freed = slowest() != before;
        }
        if (freed) writable_.notify_one();
    }

    size_t blockSize() const { return blockSize_; }

private:
    uint64_t slowest() const { return *std::min_element(read_.begin(), read_.end()); }

    std::vector<Block> blocks_;
    const size_t blockSize_;
    std::vector<uint64_t> read_;  // blocks each reader has released
    uint64_t published_ = 0;
    std::mutex mutex_;
    std::condition_variable readable_, writable_;
    bool closed_ = false, stopped_ = false;
};

}  // namespace tesk
