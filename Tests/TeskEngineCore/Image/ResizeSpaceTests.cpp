// The space check before a machine's disk grows, against stated volume
// readings (a test machine has no 100 GB to spare).

#include <gtest/gtest.h>

#include "Support/EngineLayout.hpp"
#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/ImageBundleError.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Image/ResizeSpaceCheck.hpp"
#include "Support/TestSupport.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t GiB = 1ull << 30;

class ResizeSpaceTest : public ::testing::Test {
protected:
    void state(uint64_t allocated, uint64_t available, uint64_t total) {
        SpaceReadings::setHooks([=](const fs::path&) { return allocated; }, [=](const fs::path&) { return available; },
                                [=](const fs::path&) { return total; });
    }
    void TearDown() override { SpaceReadings::setHooks({}, {}, {}); }
    test::TempDir home_;
};

TEST_F(ResizeSpaceTest, RequiresTheGrowthPlusBuffer) {
    fs::path dir = home_ / "grow";
    fs::create_directories(dir);
    test::writeFile(dir / "disk.img", "");
    // 100 GB on a disk that allocates 60 GiB with a 5 GiB buffer needs 45 GiB.
    state(60 * GiB, 45 * GiB, 500 * GiB);
    EXPECT_NO_THROW(checkResizeSpace(test::engineLayout(), dir, 100, 5 * GiB, std::nullopt));

    state(60 * GiB, 45 * GiB - 1, 500 * GiB);
    try {
        checkResizeSpace(test::engineLayout(), dir, 100, 5 * GiB, std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const ImageBundleError& e) {
        EXPECT_EQ(e.kind, ImageBundleError::Kind::insufficientSpace);
        EXPECT_EQ(e.errorMessage(), "Insufficient space: 45.0G required, 45.0G available");
    }
    EXPECT_TRUE(fs::exists(dir / "disk.img"));

    state(60 * GiB, 10 * GiB, 40 * GiB);
    EXPECT_THROW(checkResizeSpace(test::engineLayout(), dir, 100, 5 * GiB, std::nullopt), ImageBundleError);

    // Shrinking below the current allocation is refused by the strategy.
    state(60 * GiB, 500 * GiB, 500 * GiB);
    EXPECT_THROW(checkResizeSpace(test::engineLayout(), dir, 50, 0, std::nullopt), SpaceStrategyError);
}

}  // namespace
}  // namespace tesk
