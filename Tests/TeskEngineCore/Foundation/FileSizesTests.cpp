#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class SizeHelpers : public testing::Test {
protected:
    static constexpr uint64_t GiB = 1ull << 30;

    // A file whose logical size is `size` and that has no blocks allocated.
    void sparse(const fs::path& p, uint64_t size) {
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
    }
    // A file with `size` bytes allocated; false when the file system cannot.
    bool allocated(const fs::path& p, uint64_t size) {
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) return false;
        bool ok = fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0;
        close(fd);
        return ok;
    }

    TempDir dir;
};

TEST_F(SizeHelpers, TotalSizeOfFilesAndTrees) {
    sparse(dir / "a", GiB + GiB / 2);
    fs::create_directories(dir / "tree/sub/.hidden");
    test::writeFile(dir / "tree/one", std::string(1000, 'x'));
    test::writeFile(dir / "tree/sub/.hidden/two", std::string(24, 'y'));
    fs::create_symlink("/etc/passwd", dir / "tree/sub/link");

    EXPECT_EQ(getTotalSize(dir / "a"), GiB + GiB / 2);
    EXPECT_EQ(getTotalSizeInGB(dir / "a"), 2u);  // 1.5 rounds up
    // Links count their own size, never their target's.
    EXPECT_EQ(getTotalSize(dir / "tree"), 1000u + 24u + std::string("/etc/passwd").size());
    // Sparse: nothing allocated.
    EXPECT_LT(getAllocatedSize(dir / "a"), 1024u * 1024u);

    sparse(dir / "small", GiB * 4 / 10);
    EXPECT_EQ(getTotalSizeInGB(dir / "small"), 0u);
}

TEST_F(SizeHelpers, AllocatedSizeRoundsToNearestGB) {
    if (!allocated(dir / "big", GiB + GiB / 2) || !allocated(dir / "small", GiB * 4 / 10)) {
        GTEST_SKIP() << "file system cannot preallocate";
    }
    EXPECT_GE(getAllocatedSize(dir / "big"), GiB + GiB / 2);
    EXPECT_EQ(getAllocatedSizeInGB(dir / "big"), 2u);
    EXPECT_EQ(getAllocatedSizeInGB(dir / "small"), 0u);
    EXPECT_GE(getAllocatedSize(dir.path()), GiB + GiB / 2 + GiB * 4 / 10);
}

TEST_F(SizeHelpers, MissingPathThrows) {
    EXPECT_THROW(getAllocatedSize(dir / "missing"), fs::filesystem_error);
    EXPECT_THROW(getTotalSizeInGB(dir / "missing"), fs::filesystem_error);
}

// Another process replacing a file (written beside its name, then renamed)
// or making and removing a directory while the tree is measured: what goes
// meanwhile is no failure, and what stays is counted.
TEST_F(SizeHelpers, EntriesThatGoDuringTheWalkAreNotFailures) {
    fs::create_directories(dir / "image");
    test::writeFile(dir / "image/disk.img", std::string(4096, 'd'));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            const fs::path temp = dir / "image" / ("config.json.tmp-" + std::to_string(i));
            test::writeFile(temp, "{}");
            std::error_code ec;
            fs::rename(temp, dir / "image/config.json", ec);
            fs::create_directories(dir / "image/partial/inner", ec);
            test::writeFile(dir / "image/partial/inner/piece", "x");
            fs::remove_all(dir / "image/partial", ec);
        }
    });
    int failures = 0;
    std::string first;
    for (int i = 0; i < 3000; ++i) {
        try {
            EXPECT_GE(getTotalSize(dir / "image"), 4096u);
        } catch (const std::exception& e) {
            if (failures++ == 0) first = e.what();
        }
    }
    done = true;
    writer.join();
    EXPECT_EQ(failures, 0) << first;
}

TEST(SizeConversion, GigabytesToBytes) {
    EXPECT_EQ(gigabytesToBytes(40), 42949672960ull);
    EXPECT_EQ(gigabytesToBytes(0), 0u);
    EXPECT_EQ(gigabytesToBytes(kMaxGigabytes), UINT64_MAX - (1ull << 30) + 1);
}

}  // namespace
}  // namespace tesk
