#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "Support/SwapLoop.hpp"
#include "Support/TestSupport.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// The fixture must catch the fault it exists for: a removal by a path whose
// middle is looked up again reaches the decoy through the link.
TEST(SwapLoop, CatchesARemovalByPath) {
    test::TempDir dir;
    test::Decoy decoy(dir / "decoy");
    test::PlantedSwap planted = test::plantSwap(dir / "store/host/repo", decoy.path());
    test::SwapLoop loop(planted.directory, planted.link);
    ASSERT_TRUE(loop.waitForMoreSwaps(10, std::chrono::seconds(10)));
    for (int i = 0; i < 2000 && decoy.unchanged(); ++i) {
        std::error_code ec;
        fs::create_directories(planted.directory / "inner", ec);
        fs::remove_all(planted.directory / "inner", ec);
    }
    loop.stop();
    EXPECT_FALSE(decoy.unchanged());
    // Stopping puts the planted directory back in its place.
    struct stat st {};
    ASSERT_EQ(::lstat(planted.directory.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(SwapLoop, ReplantsWhatAnOperationRemoved) {
    test::TempDir dir;
    test::Decoy decoy(dir / "decoy");
    test::PlantedSwap planted = test::plantSwap(dir / "store/repo", decoy.path());
    fs::remove(planted.link);
    test::replantSwap(planted, decoy.path());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted.link)));
    fs::remove_all(planted.directory);
    test::replantSwap(planted, decoy.path());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(planted.directory)));
    EXPECT_TRUE(decoy.unchanged());
}

}  // namespace
}  // namespace tesk
