// The machine library asks the installed space check before a disk grows;
// this binary links no image library, so it installs its own.

#include <gtest/gtest.h>

#include <stdexcept>

#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

TEST(ResizeSpaceSeam, RefusesWithoutACheckAndPassesTheRequestOn) {
    VMUtil::setResizeSpaceCheck({});
    EXPECT_THROW(VMUtil::freeSpaceForResize("/nowhere", 100, 5), std::logic_error);

    fs::path seenPath;
    uint64_t seenSize = 0, seenBuffer = 0;
    VMUtil::setResizeSpaceCheck([&](const fs::path& path, uint64_t size, uint64_t buffer) {
        seenPath = path;
        seenSize = size;
        seenBuffer = buffer;
        if (size > 1000) throw std::runtime_error("no room");
    });
    VMUtil::freeSpaceForResize("/vm/a", 100, 5);
    EXPECT_EQ(seenPath, fs::path("/vm/a"));
    EXPECT_EQ(seenSize, 100u);
    EXPECT_EQ(seenBuffer, 5u);
    EXPECT_THROW(VMUtil::freeSpaceForResize("/vm/a", 2000, 0), std::runtime_error);
    VMUtil::setResizeSpaceCheck({});
}

}  // namespace
}  // namespace tesk
