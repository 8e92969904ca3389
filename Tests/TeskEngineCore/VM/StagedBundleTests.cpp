// Bundles made under a hidden name: the name reserved while its maker lives,
// the move into place never over a machine, nothing left after a failure.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "Support/EngineLayout.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/VM/StagedBundle.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "VMTestSupport.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// The machines of the test binary's layout.
MachineStore store() { return MachineStore(test::engineLayout()); }

class StagedBundleTest : public vmtest::VMTest {};

std::vector<std::string> stagingEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(StagedBundle::stagingDirURL(test::engineLayout()), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

TEST_F(StagedBundleTest, AppearsWholeUnderItsNameOrNotAtAll) {
    {
        StagedBundle staged(test::engineLayout(), "vm-new", FileSystemIdentity::process());
        vmtest::writeText(staged.path() / "config.json", "{}");
        EXPECT_FALSE(store().exists("vm-new"));
        // Reserved while it is being made, also for a second maker.
        EXPECT_THROW(StagedBundle(test::engineLayout(), "vm-new", FileSystemIdentity::process()), StagedBundle::NameTaken);
        staged.commit();
    }
    EXPECT_EQ(vmtest::readText(store().vmDataDirURL("vm-new") / "config.json"), "{}");
    EXPECT_EQ(stagingEntries(), std::vector<std::string>{});

    // A name taken is refused before the work.
    EXPECT_THROW(StagedBundle(test::engineLayout(), "vm-new", FileSystemIdentity::process()), StagedBundle::NameTaken);
    {
        // A machine that appeared meanwhile is never replaced.
        StagedBundle staged(test::engineLayout(), "vm-late", FileSystemIdentity::process());
        vmtest::writeText(staged.path() / "config.json", "other");
        fs::create_directory(store().vmDataDirURL("vm-late"));
        vmtest::writeText(store().vmDataDirURL("vm-late") / "config.json", "{}");
        EXPECT_THROW(staged.commit(), StagedBundle::NameTaken);
    }
    EXPECT_EQ(vmtest::readText(store().vmDataDirURL("vm-late") / "config.json"), "{}");
    {
        // Given up: nothing stays.
        StagedBundle staged(test::engineLayout(), "vm-dropped", FileSystemIdentity::process());
        vmtest::writeText(staged.path() / "disk.img", std::string(4096, 'd'));
    }
    EXPECT_FALSE(store().exists("vm-dropped"));
    EXPECT_EQ(stagingEntries(), std::vector<std::string>{});
}

TEST_F(StagedBundleTest, AnythingAtTheNameRefusesItBeforeTheWork) {
    const GlobalConfig& layout = test::engineLayout();
    // Staged beside the machines, on their file system.
    EXPECT_EQ(StagedBundle::stagingDirURL(layout), layout.dataDirURL / ".staging");
    const fs::path taken = MachineStore(layout).vmDataDirURL("vm-file");
    vmtest::writeText(taken, "a file");
    EXPECT_TRUE(StagedBundle::isNameTaken(layout, "vm-file"));
    EXPECT_THROW(StagedBundle(layout, "vm-file", FileSystemIdentity::process()), StagedBundle::NameTaken);
    EXPECT_EQ(vmtest::readText(taken), "a file");
    EXPECT_EQ(stagingEntries(), std::vector<std::string>{});
    {
        StagedBundle staged(layout, "vm-being-made", FileSystemIdentity::process());
        EXPECT_TRUE(StagedBundle::isBeingMade(layout, "vm-being-made"));
        EXPECT_TRUE(StagedBundle::isNameTaken(layout, "vm-being-made"));
    }
    EXPECT_FALSE(StagedBundle::isNameTaken(layout, "vm-being-made"));
}

TEST_F(StagedBundleTest, AStagingDirectoryPlantedAsALinkIsReplacedNotFollowed) {
    const GlobalConfig& layout = test::engineLayout();
    const fs::path elsewhere = layout.teskDirURL / "elsewhere";
    fs::create_directories(elsewhere);
    vmtest::writeText(elsewhere / "kept", "kept");
    fs::create_directory_symlink(elsewhere, StagedBundle::stagingDirURL(layout));
    {
        StagedBundle staged(layout, "vm-planted", FileSystemIdentity::process());
        vmtest::writeText(staged.path() / "config.json", "{}");
        staged.commit();
    }
    EXPECT_EQ(vmtest::readText(MachineStore(layout).vmDataDirURL("vm-planted") / "config.json"), "{}");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(StagedBundle::stagingDirURL(layout))));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(elsewhere)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"kept"});
}

TEST_F(StagedBundleTest, AMakerWaitsOutAnotherCallsSweepOfTheName) {
    // Another call's sweep of abandoned names holds a name's free lock for a
    // moment; a maker meeting it then is no second maker of the name.
    fs::create_directories(StagedBundle::stagingDirURL(test::engineLayout()));
    const fs::path lockPath = StagedBundle::stagingDirURL(test::engineLayout()) / "vm-swept.lock";
    int sweep = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(sweep, 0);
    ASSERT_EQ(::flock(sweep, LOCK_EX | LOCK_NB), 0);
    std::thread release([sweep] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ::close(sweep);
    });
    EXPECT_NO_THROW({
        StagedBundle staged(test::engineLayout(), "vm-swept", FileSystemIdentity::process());
        staged.commit();
    });
    release.join();
    EXPECT_TRUE(store().exists("vm-swept"));
}

TEST_F(StagedBundleTest, WhatADeadMakerLeftIsRemovedAndALiveOnesIsKept) {
    // A maker that dies without tidying up, in a process of its own.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* staged = new StagedBundle(test::engineLayout(), "vm-dead", FileSystemIdentity::process());
        vmtest::writeText(staged->path() / "disk.img", std::string(1 << 20, 'd'));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(stagingEntries().size(), 2u);

    StagedBundle live(test::engineLayout(), "vm-live", FileSystemIdentity::process());
    StagedBundle::removeAbandoned(test::engineLayout());
    auto left = stagingEntries();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"vm-live", "vm-live.lock"}));
    // The dead maker's name is free again.
    StagedBundle again(test::engineLayout(), "vm-dead", FileSystemIdentity::process());
    again.commit();
    EXPECT_TRUE(store().exists("vm-dead"));
}

TEST_F(StagedBundleTest, MakersStartingTogetherOnAFreshDataDirectoryAllSucceed) {
    // The first makers of a data directory make its staging directory side
    // by side: none may take another's for a planted entry.
    const GlobalConfig& layout = test::engineLayout();
    for (int round = 0; round < 30; ++round) {
        fs::remove_all(StagedBundle::stagingDirURL(layout));
        std::vector<std::thread> makers;
        std::vector<std::string> failures(8);
        for (int i = 0; i < 8; ++i) {
            makers.emplace_back([&, i] {
                const std::string name = "vm-r" + std::to_string(round) + "-" + std::to_string(i);
                try {
                    StagedBundle staged(layout, name, FileSystemIdentity::process());
                    vmtest::writeText(staged.path() / "config.json", "{}");
                    staged.commit();
                } catch (const std::exception& e) {
                    failures[i] = name + ": " + e.what();
                }
            });
        }
        for (auto& maker : makers) maker.join();
        for (const auto& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
    }
}

// The bundle is handed to the maker it is told of, whatever identity the
// thread making it works as.
TEST_F(StagedBundleTest, TheBundleIsTheToldMakersAlsoWhenTheThreadIsTheProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    test::SystemUser user("teskmkr");
    ASSERT_TRUE(user.ok());
    const auto maker = FileSystemIdentity::ofUser(user.name());
    ASSERT_TRUE(maker);
    StagedBundle staged(test::engineLayout(), "vm-theirs", *maker);
    struct stat st {};
    ASSERT_EQ(::fstat(staged.directory().fd(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace tesk
