// The large-file writer shared by archive extraction and image pulls: bytes
// land where they belong and nowhere else, zeros stay holes, whole blocks go
// around the page cache, a failed write surfaces as the caller's error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/DirectIO/SparseFileWriter.hpp"
#include "Support/TestSupport.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using platform::SparseFileWriter;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

std::vector<uint8_t> noise(size_t size, uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = static_cast<uint8_t>(engine() | 1);  // never zero
    return out;
}

std::vector<uint8_t> readAll(const fs::path& path) {
    std::string text = readFile(path);
    return {text.begin(), text.end()};
}

uint64_t allocated(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return uint64_t(st.st_blocks) * 512;
}

// Pages of the file that sit in the page cache.
size_t cachedPages(int fd, uint64_t size) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return SIZE_MAX;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    ::mincore(map, size, resident.data());
    ::munmap(map, size);
    size_t count = 0;
    for (unsigned char r : resident) count += r & 1;
    return count;
}

struct WriteFailed : std::runtime_error {
    explicit WriteFailed(int error) : std::runtime_error("write failed"), error(error) {}
    int error;
};

[[noreturn]] void raise(int error) { throw WriteFailed(error); }

// Writes `bytes` at `offset` through the writer in buffers of `bufferSize`,
// as the callers do: each piece ends on a block boundary where it can.
void writeThrough(SparseFileWriter& writer, const std::vector<uint8_t>& bytes, uint64_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        const uint64_t at = offset + done;
        const size_t n = std::min(writer.capacity(at), bytes.size() - done);
        const size_t index = writer.take();
        std::memcpy(writer.data(index, at), bytes.data() + done, n);
        writer.submit(index, n, at);
        done += n;
    }
    writer.finish();
}

TEST(SparseFileWriter, BytesLandInTheirRangeOnlyZerosStayHolesAndTheLengthHolds) {
    struct Case {
        const char* what;
        uint64_t offset;
        size_t size;
        bool direct;
        uint64_t writeBehind = 0;
        // Several writers, each piece small: finish() must wait for the
        // last of them, however the pieces are shared out.
        size_t writers = 1;
        size_t bufferSize = 1 * MiB;
    };
    const Case cases[] = {
        {"aligned, whole buffers", 1 * MiB, 3 * MiB, true},
        {"unaligned start and end", 1 * MiB + 1234, 3 * MiB + 777, true},
        {"inside one block", 2 * MiB + 100, 3000, true},
        {"ending at the file's unaligned end", 5 * MiB + 4096, 3 * MiB - 4096 + 321, true},
        {"ordinary writes only", 1 * MiB + 1234, 3 * MiB + 777, false},
        // Each piece sent to the device as written, the oldest waited for.
        {"ordinary writes, written out behind", 1 * MiB + 1234, 3 * MiB + 777, false, 1 * MiB},
        {"three writers", 1 * MiB + 1234, 3 * MiB + 777, true, 0, 3, 16 * KiB},
        {"three writers, ordinary, written out behind", 1 * MiB + 1234, 3 * MiB + 777, false, 256 * KiB, 3, 16 * KiB},
    };
    const uint64_t fileSize = 8 * MiB + 321;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("tesk-sparse-writer");
        const fs::path path = dir / "disk.img";
        // Neighbours' bytes on both sides, as the chunks beside this one in
        // a pull write them: never touched.
        std::vector<uint8_t> expected(fileSize, 0);
        const uint64_t end = c.offset + c.size;
        const auto before = noise(2000, 1), after = noise(std::min<uint64_t>(2000, fileSize - end), 2);
        std::memcpy(expected.data() + c.offset - before.size(), before.data(), before.size());
        std::memcpy(expected.data() + end, after.data(), after.size());
        // Data with a 1 MiB run of zeros in it (when it is that large) and
        // zeros at its start.
        auto bytes = noise(c.size, 3);
        if (c.size > 2 * MiB) std::memset(bytes.data() + MiB, 0, MiB);
        std::memset(bytes.data(), 0, std::min<size_t>(c.size / 2, 4096 - c.offset % 4096));
        {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t(fileSize)), 0);
            ASSERT_EQ(::pwrite(fd, before.data(), before.size(), off_t(c.offset - before.size())), ssize_t(before.size()));
            ASSERT_EQ(::pwrite(fd, after.data(), after.size(), off_t(end)), ssize_t(after.size()));
            SparseFileWriter::Options options;
            options.bufferSize = c.bufferSize;
            options.direct = c.direct;
            options.writeBehind = c.writeBehind;
            options.writers = c.writers;
            options.buffers = c.writers + 1;
            SparseFileWriter writer(fd, options, raise);
            writeThrough(writer, bytes, c.offset);
            if (!c.direct) {
                EXPECT_FALSE(writer.direct());
            }
            // Every piece is in the file once finish() returns, the writer
            // still there.
            std::memcpy(expected.data() + c.offset, bytes.data(), c.size);
            auto out = readAll(path);
            ASSERT_EQ(out.size(), fileSize);
            EXPECT_TRUE(out == expected);
            ::close(fd);
        }
        if (c.size > 2 * MiB) {
            // The zero run is a hole: the file holds less than it spans.
            EXPECT_LE(allocated(path), fileSize - MiB + 64 * KiB);
        }
    }
}

// Runs the caller says are zeros are left unset in the buffer (here they
// hold old bytes): they come out as zeros, holes where they cover whole
// blocks, zeros written where they share a block with data, and no byte of
// the buffer there reaches the file.
TEST(SparseFileWriter, KnownRunsOfZerosAreZerosWhateverTheBufferHolds) {
    struct Case {
        const char* what;
        uint64_t offset;  // of the piece in the file
        size_t size;
        SparseFileWriter::ZeroRuns zeros;  // in the piece
        bool holes = true;
    };
    const Case cases[] = {
        {"whole blocks between data", 0, 3 * MiB, {{1 * MiB, 1 * MiB}}},
        {"edges inside blocks", 4096, 3 * MiB, {{1 * MiB + 100, 1 * MiB + 333}}},
        {"at the piece's unaligned ends", 1234, 2 * MiB, {{0, 512 * KiB}, {2 * MiB - 300 * KiB - 5, 300 * KiB + 5}}},
        {"two runs meeting inside a block", 0, 2 * MiB, {{100 * KiB, 200 * KiB + 17}, {300 * KiB + 17, 400 * KiB}}},
        {"shorter than a block", 0, 1 * MiB, {{8192 + 10, 100}, {20000, 4096}}},
        {"the whole piece", 8192, 1 * MiB, {{0, 1 * MiB}}},
        {"zeros written too", 4096 + 7, 2 * MiB, {{100, 1 * MiB}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("tesk-sparse-writer");
        const fs::path path = dir / "disk.img";
        const uint64_t fileSize = c.offset + c.size + 8192;
        std::vector<uint8_t> expected(fileSize, 0);
        const auto data = noise(c.size, 7), stale = noise(c.size, 8);
        std::memcpy(expected.data() + c.offset, data.data(), c.size);
        for (const auto& [at, n] : c.zeros) std::memset(expected.data() + c.offset + at, 0, n);
        {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t(fileSize)), 0);
            SparseFileWriter::Options options;
            options.bufferSize = 4 * MiB;
            options.holes = c.holes;
            SparseFileWriter writer(fd, options, raise);
            const size_t index = writer.take();
            uint8_t* buffer = writer.data(index, c.offset);
            std::memcpy(buffer, data.data(), c.size);
            for (const auto& [at, n] : c.zeros) std::memcpy(buffer + at, stale.data() + at, n);
            writer.submit(index, c.size, c.offset, c.zeros);
            writer.finish();
            ::close(fd);
        }
        EXPECT_TRUE(readAll(path) == expected);
        // Every whole block of a run is a hole, when holes are kept.
        uint64_t holeBlocks = 0;
        for (uint64_t block = 0; block + 4096 <= fileSize; block += 4096) {
            bool zeros = true;
            for (uint64_t i = block; i < block + 4096 && zeros; ++i) zeros = expected[i] == 0;
            holeBlocks += zeros;
        }
        if (c.holes) {
            EXPECT_LE(allocated(path), fileSize - holeBlocks * 4096 + 64 * KiB);
        } else {
            EXPECT_GE(allocated(path), c.size / 4096 * 4096);
        }
    }
}

// Memory the caller lends is written from where it lies, never into (it is
// read-only here), its runs of zeros left as holes, and let go once written.
// Lent at an address that direct writes cannot take, it still lands right.
// Zeros outside the runs become holes too, unless the caller says the runs
// are all there are: then no byte is looked at and they are written.
TEST(SparseFileWriter, LentMemoryIsWrittenWhereItLiesAndLetGoOnceWritten) {
    struct Case {
        const char* what;
        uint64_t offset;  // of the piece in the file
        size_t shift;     // of the memory from an address direct writes take for it
        bool zerosComplete = false;
    };
    const Case cases[] = {
        {"aligned as its offset", 4096 + 123, 0},
        {"a block's start", 8192, 0},
        {"off by some bytes", 4096 + 123, 77},
        {"off by a whole page's remainder", 8192, 4095},
        {"the runs said to be all the zeros", 4096 + 123, 0, true},
    };
    const size_t size = 3 * MiB + 999;
    const SparseFileWriter::ZeroRuns zeros = {{1 * MiB, 1 * MiB + 4096}};
    const uint64_t unsaid = 2 * MiB + 512 * KiB, unsaidSize = 256 * KiB;  // zeros in no run
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("tesk-sparse-writer");
        const fs::path path = dir / "disk.img";
        const uint64_t fileSize = c.offset + size + 8192;
        auto data = noise(size, 9);
        for (const auto& [at, n] : zeros) std::memset(data.data() + at, 0, n);
        std::memset(data.data() + unsaid, 0, unsaidSize);
        std::vector<uint8_t> expected(fileSize, 0);
        std::memcpy(expected.data() + c.offset, data.data(), size);

        const size_t span = size + 2 * 4096;
        void* map = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        uint8_t* lent = static_cast<uint8_t*>(map) + (c.offset + c.shift) % 4096;
        std::memcpy(lent, data.data(), size);
        ASSERT_EQ(::mprotect(map, span, PROT_READ), 0);
        ASSERT_EQ(SparseFileWriter::aligned(lent, c.offset), c.shift == 0);
        auto keep = std::shared_ptr<const void>(map, [span](const void* p) { ::munmap(const_cast<void*>(p), span); });
        std::weak_ptr<const void> held = keep;

        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(fileSize)), 0);
        bool direct = false;
        {
            SparseFileWriter::Options options;
            options.bufferSize = 4096;
            SparseFileWriter writer(fd, options, raise);
            writer.submitLent(writer.take(), lent, size, c.offset, zeros, std::move(keep), c.zerosComplete);
            writer.finish();
            EXPECT_TRUE(held.expired());
            direct = writer.direct();
        }
        if (direct && c.shift == 0) {
            // Only the partial blocks at the piece's ends went the ordinary way.
            EXPECT_LE(cachedPages(fd, fileSize), 2u);
        }
        ::close(fd);
        EXPECT_TRUE(readAll(path) == expected);
        const uint64_t holes = 1 * MiB + (c.zerosComplete ? 0 : unsaidSize);
        EXPECT_LE(allocated(path), fileSize - holes + 64 * KiB);
        if (c.zerosComplete) {
            EXPECT_GE(allocated(path), fileSize - holes - 64 * KiB);
        }
    }
}

// With several writers, finish() waits for the slowest: here one writer is
// held inside its piece (its lent memory let go only when the test says)
// while another has written its own and gone idle.
TEST(SparseFileWriter, FinishWaitsForTheLastOfSeveralWriters) {
    TempDir dir("tesk-sparse-writer");
    const fs::path path = dir / "disk.img";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(1 * MiB)), 0);
    const auto bytes = noise(64 * KiB, 6);
    std::promise<void> release, secondWritten;
    std::shared_future<void> released = release.get_future().share();
    {
        SparseFileWriter::Options options;
        options.bufferSize = 64 * KiB;
        options.writers = 2;
        options.buffers = 2;
        SparseFileWriter writer(fd, options, raise);
        writer.submitLent(writer.take(), bytes.data(), bytes.size(), 0, {},
                          std::shared_ptr<const void>(nullptr, [released](const void*) { released.wait(); }), false);
        writer.submitLent(writer.take(), bytes.data(), bytes.size(), 512 * KiB, {},
                          std::shared_ptr<const void>(nullptr, [&](const void*) { secondWritten.set_value(); }), false);
        secondWritten.get_future().wait();
        auto finished = std::async(std::launch::async, [&] { writer.finish(); });
        EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        release.set_value();
        finished.get();
    }
    ::close(fd);
}

TEST(SparseFileWriter, WholeBlocksGoAroundThePageCache) {
    TempDir dir("tesk-sparse-writer");
    const fs::path path = dir / "disk.img";
    struct statfs volume {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &volume), 0);
    // There the page cache is the file itself.
    if (volume.f_type == TMPFS_MAGIC) GTEST_SKIP() << dir.path() << " is in memory";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(16 * MiB)), 0);
    {
        SparseFileWriter writer(fd, {}, raise);
        writeThrough(writer, noise(16 * MiB, 4), 0);
        if (!writer.direct()) {
            ::close(fd);
            GTEST_SKIP() << "the file system of " << path << " refuses direct I/O";
        }
    }
    EXPECT_EQ(cachedPages(fd, 16 * MiB), 0u);
    ::close(fd);
    EXPECT_TRUE(readAll(path) == noise(16 * MiB, 4));
}

TEST(SparseFileWriter, AFailedWriteIsTheCallersErrorAndStopsTheWriter) {
    for (const auto& [direct, writers] : {std::pair{true, 1}, {false, 1}, {true, 3}}) {
        SCOPED_TRACE(testing::Message() << (direct ? "direct" : "ordinary") << ", " << writers << " writer(s)");
        int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        SparseFileWriter::Options options;
        options.bufferSize = 64 * KiB;
        options.direct = direct;
        options.writers = size_t(writers);
        options.buffers = size_t(writers) + 1;
        SparseFileWriter writer(fd, options, raise);
        auto bytes = noise(1 * MiB, 5);
        try {
            writeThrough(writer, bytes, 0);
            ADD_FAILURE() << "writes to a full device succeeded";
        } catch (const WriteFailed& failure) {
            EXPECT_EQ(failure.error, ENOSPC);
        }
        // Every later call reports it too; nothing waits for ever.
        EXPECT_THROW(writer.take(), WriteFailed);
        EXPECT_THROW(writer.finish(), WriteFailed);
        ::close(fd);
    }
}

}  // namespace
}  // namespace tesk::test
