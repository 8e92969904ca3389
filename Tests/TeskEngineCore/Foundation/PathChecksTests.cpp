/*
 * Checks pathExists on a file, a directory, a missing name and a link, which is judged by its
 * target.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/PathChecks.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(PathChecks, ExistenceChecks) {
    TempDir dir;
    test::writeFile(dir / "file", "x");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "sub", dir / "link-to-dir");

    // Starts as the opposite of the expected answer, so the call must write it.
    bool isDir = true;
    EXPECT_TRUE(pathExists((dir / "file").string(), &isDir));
    EXPECT_FALSE(isDir);
    EXPECT_TRUE(pathExists((dir / "sub").string(), &isDir));
    EXPECT_TRUE(isDir);
    EXPECT_FALSE(pathExists((dir / "missing").string()));

    // `isDir` is still true from the directory above, so this shows that a missing path clears it.
    EXPECT_FALSE(pathExists((dir / "missing").string(), &isDir));
    EXPECT_FALSE(isDir);
    EXPECT_TRUE(pathExists((dir / "link-to-dir").string(), &isDir));
    EXPECT_TRUE(isDir);
}

}  // namespace
}  // namespace tesk
