#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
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
// further ahead of the slowest than the ring holds.
TEST(BlockRing, EveryReaderSeesEveryByteInOrderAndTheProducerWaitsForTheSlowest) {
    const struct {
        size_t blocks, blockSize, readers;
        uint64_t total;
    } cases[] = {{1, 16, 1, 100}, {2, 64, 2, 64 * 50 + 13}, {4, 1000, 3, 1000 * 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocks << " x " << c.blockSize << ", " << c.readers << " readers");
        BlockRing ring(c.blocks, c.blockSize, c.readers);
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
            if (published - slowest >= c.blocks) tooFarAhead = true;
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
