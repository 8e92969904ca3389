// A machine's settings written by an edit are on the disk when the command
// answers: none of config.json's cached pages is still dirty or under
// write-back then. The kernel's own count of the file's pages says so
// (cachestat); without a sync the new bytes stay dirty far longer than the
// command takes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLITestSupport.hpp"

namespace fs = std::filesystem;

namespace tesk::test {
namespace {

using namespace std::chrono_literals;

#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

struct PageCounts {
    uint64_t cached = 0, dirty = 0, writeback = 0, evicted = 0, recentlyEvicted = 0;
};

// The file's pages in the page cache; nullopt where the kernel cannot tell.
std::optional<PageCounts> pagesOf(const fs::path& file) {
    struct {
        uint64_t offset = 0, length = 0;  // the whole file
    } range;
    PageCounts counts;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    long rc = ::syscall(SYS_cachestat, fd, &range, &counts, 0);
    ::close(fd);
    if (rc != 0) return std::nullopt;
    return counts;
}

class DurableEdit : public ::testing::Test {
protected:
    void SetUp() override {
        struct statfs fsInfo {};
        ASSERT_EQ(::statfs(home.path().c_str(), &fsInfo), 0);
        // A file system without write-back keeps every page "dirty".
        if (fsInfo.f_type == TMPFS_MAGIC || fsInfo.f_type == RAMFS_MAGIC) {
            GTEST_SKIP() << "the homes are on a file system in memory";
        }
        const fs::path probe = home.path() / "probe";
        writeFile(probe, "probe");
        if (!pagesOf(probe)) GTEST_SKIP() << "the kernel does not count a file's cached pages";
        auto started = home.run({"server", "start"});
        ASSERT_EQ(started.status, 0) << started.err;
        serverStarted = true;
        ASSERT_TRUE(eventually([&] { return home.run({"server", "status"}).status == 0; }, 20s, 50ms));
    }
    void TearDown() override {
        if (serverStarted) {
            EXPECT_EQ(home.run({"server", "stop"}).status, 0);
        }
    }

    CLIHome home;
    bool serverStarted = false;
};

TEST_F(DurableEdit, AnEditedConfigurationIsOnTheDiskWhenTheCommandAnswers) {
    const fs::path bundle = home.dataHome() / "tesk" / "data" / "durable-vm";
    auto made = home.run({"vm", "update-configuration", "--name", "durable-vm"});
    ASSERT_EQ(made.status, 0) << made.err;
    writeFile(bundle / "disk.img", "");
    writeFile(bundle / "disk-aux.img", "");
    struct Row {
        const char* what;
        std::vector<std::string> args;
        int cpu;
    };
    const std::vector<Row> rows = {
        {"the server's edit", {"vm", "edit", "durable-vm", "--cpu", "3"}, 3},
        {"the local update", {"vm", "update-configuration", "--name", "durable-vm", "--cpu-count", "5"}, 5},
    };
    for (const auto& row : rows) {
        auto edited = home.run(row.args);
        const auto pages = pagesOf(bundle / "config.json");
        ASSERT_EQ(edited.status, 0) << row.what << ": " << edited.err;
        ASSERT_TRUE(pages) << row.what;
        EXPECT_GT(pages->cached, 0u) << row.what << ": the new bytes left the cache at once";
        EXPECT_EQ(pages->dirty + pages->writeback, 0u) << row.what << " answered before its write reached the disk";
        EXPECT_EQ(nlohmann::json::parse(readFile(bundle / "config.json"))["cpu"], row.cpu) << row.what;
    }
}

}  // namespace
}  // namespace tesk::test
