#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "TeskEngineCore/Foundation/BlockRing.hpp"

using namespace tesk;

namespace {

// Fills a block with the running count of bytes, so that a reader can tell
// a byte's place in the stream from its value.
size_t fill(BlockRing::Block& block, uint64_t& at, size_t size) {
    for (size_t i = 0; i < size; ++i) block.bytes[i] = uint8_t(at++ * 7);
    return size;
}

}  // namespace

// Readers of very different paces each see every byte once, in order, the
// last block however short, and then the end; the producer never gets
// further ahead of the slowest than the ring holds with what it may borrow.
TEST(BlockRing, EveryReaderSeesEveryByteInOrderAndTheProducerWaitsForTheSlowest) {
    const struct {
        size_t blocks, blockSize, readers;
        uint64_t total;
        size_t reserved = 0;
    } cases[] = {{1, 16, 1, 100},           {2, 64, 2, 64 * 50 + 13},    {4, 1000, 3, 1000 * 200},
                 {1, 16, 2, 16 * 300 + 5, 3}, {2, 1000, 3, 1000 * 200, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocks << " x " << c.blockSize << ", " << c.readers << " readers, "
                                        << c.reserved << " to borrow");
        auto reserve = c.reserved > 0 ? std::make_shared<BlockReserve>(c.reserved, c.blockSize) : nullptr;
        BlockRing ring(c.blocks, c.blockSize, c.readers, reserve);
        std::vector<uint64_t> released(c.readers, 0);
        std::atomic<uint64_t> published{0};
        std::atomic<bool> tooFarAhead{false};
        std::vector<std::thread> readers;
        std::vector<uint64_t> seen(c.readers, 0);
        std::vector<char> inOrder(c.readers, 1);
        std::vector<std::atomic<uint64_t>> done(c.readers);
        for (size_t r = 0; r < c.readers; ++r) {
            readers.emplace_back([&, r] {
                while (const BlockRing::Block* block = ring.next(r)) {
                    for (size_t i = 0; i < block->used; ++i) {
                        if (block->bytes[i] != uint8_t(seen[r]++ * 7)) inOrder[r] = 0;
                    }
                    // The slower readers dawdle, so that the ring fills.
                    if (r > 0) std::this_thread::yield();
                    done[r]++;
                    ring.release(r);
                }
            });
        }
        uint64_t at = 0;
        while (at < c.total) {
            BlockRing::Block* block = ring.acquire();
            ASSERT_NE(block, nullptr);
            uint64_t slowest = UINT64_MAX;
            for (size_t r = 0; r < c.readers; ++r) slowest = std::min<uint64_t>(slowest, done[r]);
            if (published - slowest >= c.blocks + c.reserved) tooFarAhead = true;
            ring.publish(fill(*block, at, size_t(std::min<uint64_t>(c.blockSize, c.total - at))));
            published++;
        }
        ring.close();
        for (auto& t : readers) t.join();
        EXPECT_FALSE(tooFarAhead);
        for (size_t r = 0; r < c.readers; ++r) {
            EXPECT_EQ(seen[r], c.total) << r;
            EXPECT_TRUE(inOrder[r]) << r;
        }
    }
}

// A stage that fails stops the ring: a reader waiting for a block and a
// producer waiting for room both wake and get nothing.
TEST(BlockRing, AStopWakesTheWaitingReaderAndProducer) {
    BlockRing ring(1, 8, 2);
    BlockRing::Block* first = ring.acquire();
    ASSERT_NE(first, nullptr);
    ring.publish(8);
    // Reader 0 holds the only block; reader 1 is done with it and waits.
    ASSERT_NE(ring.next(0), nullptr);
    ASSERT_NE(ring.next(1), nullptr);
    ring.release(1);
    const BlockRing::Block* waited = first;
    std::thread reader([&] { waited = ring.next(1); });
    BlockRing::Block* room = first;
    std::thread producer([&] { room = ring.acquire(); });
    ring.stop();
    reader.join();
    producer.join();
    EXPECT_EQ(waited, nullptr);
    EXPECT_EQ(room, nullptr);
}

// Rings sharing a reserve borrow its blocks while any is free and wait on
// their own once none is; a block comes back to the reserve once every
// reader has released it, or when its ring goes after a stop, and is then
// lent to another ring.
TEST(BlockRing, BlocksOfASharedReserveAreLentInTurnAndComeBack) {
    auto reserve = std::make_shared<BlockReserve>(2, 8);
    // Its second reader never reads: what it publishes stays held.
    BlockRing other(1, 8, 2, reserve);
    // A block within `wait`, else nothing (and the ring stopped).
    auto acquireWithin = [](BlockRing& ring, std::chrono::milliseconds wait) {
        std::atomic<BlockRing::Block*> got{nullptr};
        std::atomic<bool> done{false};
        std::thread producer([&] {
            got = ring.acquire();
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!done) ring.stop();
        producer.join();
        return done ? got.load() : nullptr;
    };
    auto fillAndPublish = [&](BlockRing& ring, uint8_t value) {
        BlockRing::Block* block = acquireWithin(ring, std::chrono::seconds(5));
        if (!block) return false;
        std::memset(block->bytes.get(), value, 8);
        ring.publish(8);
        return true;
    };
    {
        BlockRing first(1, 8, 1, reserve);
        // Its own block and both of the reserve's, none read yet.
        for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(fillAndPublish(first, i));
        ASSERT_TRUE(fillAndPublish(other, 10));
        // The reader frees the own block and one borrowed: the other ring
        // gets that one, with the bytes it puts in, not the first ring's.
        for (uint8_t i = 0; i < 2; ++i) {
            const BlockRing::Block* block = first.next(0);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->bytes[7], i);
            first.release(0);
        }
        ASSERT_TRUE(fillAndPublish(other, 11));
        const BlockRing::Block* last = first.next(0);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->bytes[0], 2);
        // The first ring goes while its reader still holds the last block.
        first.stop();
    }
    ASSERT_TRUE(fillAndPublish(other, 12));
    for (uint8_t value : {10, 11, 12}) {
        const BlockRing::Block* block = other.next(0);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->bytes[3], value);
        other.release(0);
    }
    // Its own block and both borrowed are held: nothing is left to lend.
    EXPECT_EQ(acquireWithin(other, std::chrono::milliseconds(50)), nullptr);
}
