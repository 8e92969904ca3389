// The pieces of a transfer that need no network: the region stream that an
// upload reads its body from, and the progress accumulator.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <set>
#include <thread>

#include "RegistryTestSupport.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk::test {
namespace {

// Checks the local pieces of a transfer: a stream that hands out one region of an open file, a
// counter that adds up progress from several threads, and a token that is cancelled through its
// parents. The stream tests go from normal reads to the edges: an empty region, one that runs past
// the file, and a bad descriptor. The threaded checks read their shared results after joining.
TEST(ChunkInputStream, DeliversExactlyItsRegion) {
    TempDir tmp;
    std::vector<uint8_t> file(100);
    // Each byte equals its offset, so a wrong start shows at once in the data.
    for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i);
    writeBytes(tmp / "f.bin", file);
    FileDescriptor fd(::open((tmp / "f.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const BlobUploadSource source{fd.get(), tmp / "f.bin"};

    // The region has 10 bytes: 1 divides it, 3 leaves a remainder, 10 fits exactly and 64 asks for
    // more than there is.
    for (size_t readLength : {1, 3, 10, 64}) {
        SCOPED_TRACE(readLength);
        ChunkInputStream s(source, 5, 10);
        EXPECT_EQ(s.streamStatus(), ChunkInputStream::Status::notOpen);
        s.open();
        std::vector<uint8_t> got;
        uint8_t buf[64];
        while (s.hasBytesAvailable()) {
            long n = s.read(buf, readLength);
            // Stops the test on 0 or -1, which would otherwise loop forever or give insert a
            // reversed range.
            ASSERT_GT(n, 0);
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_EQ(got, std::vector<uint8_t>(file.begin() + 5, file.begin() + 15));
        EXPECT_EQ(s.streamStatus(), ChunkInputStream::Status::atEnd);
        EXPECT_EQ(s.read(buf, sizeof buf), 0);
        s.close();
        EXPECT_EQ(s.streamStatus(), ChunkInputStream::Status::closed);
    }

    ChunkInputStream empty(source, 50, 0);
    empty.open();
    uint8_t b;
    EXPECT_FALSE(empty.hasBytesAvailable());
    EXPECT_EQ(empty.read(&b, 1), 0);

    // A region past the end of the file ends early; a source without a
    // file fails.
    ChunkInputStream past(source, 95, 10);
    uint8_t buf[16];
    // Bytes 95 to 99 exist, so 5 of the 10 arrive, and then 0 marks the end. Reading works here
    // without a call to open().
    EXPECT_EQ(past.read(buf, sizeof buf), 5);
    EXPECT_EQ(past.read(buf, sizeof buf), 0);
    ChunkInputStream missing(BlobUploadSource{-1, tmp / "none.bin"}, 0, 10);
    // A failure is -1, distinct from the 0 of a normal end.
    EXPECT_EQ(missing.read(buf, sizeof buf), -1);

    // What the stream sends is the file it was handed, even once its name
    // leads to another file.
    writeBytes(tmp / "other.bin", std::vector<uint8_t>(100, 0xEE));
    ChunkInputStream handed(source, 0, 4);
    // The rename gives the name to another file, while the open descriptor still refers to the
    // first one.
    std::filesystem::rename(tmp / "other.bin", tmp / "f.bin");
    EXPECT_EQ(handed.read(buf, sizeof buf), 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
}

TEST(ImageTransportProgress, AddsUpWithoutCapAcrossThreads) {
    std::mutex m;
    std::vector<std::pair<int64_t, int64_t>> calls;
    ImageTransportProgress p(10, [&](int64_t done, int64_t total) {
        std::lock_guard lock(m);
        calls.emplace_back(done, total);
    });
    p.update(5);
    p.update(7);
    // 5 + 7 = 12 is reported against a total of 10, unclamped.
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{5, 10}, {12, 10}}));

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) p.update(1);
        });
    }
    for (auto& t : threads) t.join();
    // 12 from before plus 8 threads of 1000 updates.
    EXPECT_EQ(p.progress(), 8012);
    // Every running total was handed out exactly once.
    std::set<int64_t> totals;
    // The set drops repeats, so two threads given the same total would make it smaller than calls.
    for (const auto& c : calls) totals.insert(c.first);
    EXPECT_EQ(totals.size(), calls.size());

    ImageTransportProgress failing(1, [](int64_t, int64_t) { throw std::runtime_error("stop"); });
    // An exception from the callback leaves through update(), which lets a callback stop the
    // transfer.
    EXPECT_THROW(failing.update(1), std::runtime_error);
}

TEST(CancellationToken, ParentsAndSleeps) {
    auto parent = std::make_shared<CancellationToken>();
    auto other = std::make_shared<CancellationToken>();
    CancellationToken child(std::vector<std::shared_ptr<const CancellationToken>>{parent, other});
    EXPECT_FALSE(child.isCancelled());
    EXPECT_TRUE(child.sleepFor(std::chrono::milliseconds(1)));
    // The cancel may come before or during the long sleep; sleepFor must return false either way,
    // and long before its 30 seconds are up.
    std::thread t([&] { other->cancel(); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.sleepFor(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    t.join();
    EXPECT_TRUE(child.isCancelled());
    // Cancelling one parent reaches the child but not the other parent.
    EXPECT_FALSE(parent->isCancelled());
}

}  // namespace
}  // namespace tesk::test
