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
// Beyond its own blocks a ring may borrow from a BlockReserve that several
// rings share, while any of the reserve's is free; a borrowed block goes
// back to the reserve once every reader has released it. Readers whose
// paces swing apart (a digest slower than the writer on incompressible
// bytes, the writer slower on compressible ones) then keep one another busy
// across the reserve's depth too, and the memory of all the rings sharing
// it stays at their own blocks and the reserve's.
//
// Contract:
// - One producer: acquire() a block (waits while every own block is held
//   and the reserve has none free), fill it, publish(used); close() once no
//   more follow.
// - Reader r in [0, readers): next(r) gives the next block (waits for it),
//   release(r) hands it back; each next is followed by one release before
//   the next next. next returns nullptr at the end (closed and all read).
// - stop() is for a failure: every waiter wakes, acquire and next return
//   nullptr from then on.
// - A reserve outlives its rings (they hold it); its block size is theirs.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tesk {

struct RingBlock {
    std::unique_ptr<uint8_t[]> bytes;  // the ring's block size
    size_t used = 0;
    bool reserved = false;  // the reserve's, lent to a ring
};

// Blocks that rings lend one another, made when first lent.
class BlockReserve {
public:
    BlockReserve(size_t blocks, size_t blockSize) : limit_(blocks), blockSize_(std::max<size_t>(blockSize, 1)) {}

    size_t blockSize() const { return blockSize_; }

    // A free block, nullptr when every one is lent.
    RingBlock* take() {
        std::lock_guard guard(mutex_);
        if (!free_.empty()) {
            RingBlock* block = free_.back();
            free_.pop_back();
            return block;
        }
        if (made_.size() == limit_) return nullptr;
        made_.push_back(std::make_unique<RingBlock>());
        made_.back()->reserved = true;
        return made_.back().get();
    }
    void giveBack(RingBlock* block) {
        std::lock_guard guard(mutex_);
        free_.push_back(block);
    }

private:
    const size_t limit_;
    const size_t blockSize_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<RingBlock>> made_;
    std::vector<RingBlock*> free_;
};

class BlockRing {
public:
    using Block = RingBlock;

    BlockRing(size_t blocks, size_t blockSize, size_t readers, std::shared_ptr<BlockReserve> reserve = nullptr)
        : ownLimit_(std::max<size_t>(blocks, 1)),
          blockSize_(std::max<size_t>(blockSize, 1)),
          reserve_(reserve && reserve->blockSize() == blockSize_ ? std::move(reserve) : nullptr),
          read_(std::max<size_t>(readers, 1), 0) {}

    ~BlockRing() {
        // Whatever is still held after a stop goes back to the reserve.
        if (!reserve_) return;
        if (filling_ && filling_->reserved) reserve_->giveBack(filling_);
        for (Block* block : held_) {
            if (block->reserved) reserve_->giveBack(block);
        }
    }
    BlockRing(const BlockRing&) = delete;
    BlockRing& operator=(const BlockRing&) = delete;

    // Throws std::bad_alloc when a block's memory cannot be had.
    Block* acquire() {
        std::unique_lock lock(mutex_);
        Block* block = nullptr;
        writable_.wait(lock, [&] { return stopped_ || (block = takeFree()) != nullptr; });
        if (stopped_) {
            if (block) recycle(block);
            return nullptr;
        }
        filling_ = block;
        lock.unlock();
        // Only the producer touches a block that no reader holds.
        if (!block->bytes) block->bytes = std::make_unique_for_overwrite<uint8_t[]>(blockSize_);
        block->used = 0;
        return block;
    }
    void publish(size_t used) {
        {
            std::lock_guard guard(mutex_);
            filling_->used = used;
            held_.push_back(filling_);
            filling_ = nullptr;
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
        return held_[size_t(read_[reader] - released_)];
    }
    void release(size_t reader) {
        bool freed = false;
        {
            std::lock_guard guard(mutex_);
            ++read_[reader];
            while (released_ < slowest()) {
                recycle(held_.front());
                held_.pop_front();
                ++released_;
                freed = true;
            }
        }
        if (freed) writable_.notify_one();
    }

    size_t blockSize() const { return blockSize_; }

private:
    uint64_t slowest() const { return *std::min_element(read_.begin(), read_.end()); }

    // Under the lock: an own block first, then one of the reserve's.
    Block* takeFree() {
        if (!free_.empty()) {
            Block* block = free_.back();
            free_.pop_back();
            return block;
        }
        if (own_.size() < ownLimit_) {
            own_.push_back(std::make_unique<Block>());
            return own_.back().get();
        }
        return reserve_ ? reserve_->take() : nullptr;
    }
    void recycle(Block* block) {
        if (block->reserved) {
            reserve_->giveBack(block);
        } else {
            free_.push_back(block);
        }
    }

    const size_t ownLimit_;
    const size_t blockSize_;
    const std::shared_ptr<BlockReserve> reserve_;
    std::vector<std::unique_ptr<Block>> own_;
    std::vector<Block*> free_;
    // Published and not yet released by every reader, oldest first: the
    // first is block number `released_`.
    std::deque<Block*> held_;
    Block* filling_ = nullptr;
    std::vector<uint64_t> read_;  // blocks each reader has released
    uint64_t published_ = 0, released_ = 0;
    std::mutex mutex_;
    std::condition_variable readable_, writable_;
    bool closed_ = false, stopped_ = false;
};

}  // namespace tesk
