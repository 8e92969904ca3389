/*
 * Pins down which MAC address texts, CPU counts and memory sizes are accepted for a machine. The
 * address test walks a table of inputs and expected answers. The bounds test asks the code for its
 * own minimum and maximum and probes at and just past them, so it holds whatever those numbers
 * are.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "TeskEngineCore/VM/MachineLimits.hpp"

namespace tesk {
namespace {

// Two of the refused texts, "a:bb:cc:dd:ee:ff0" and the one with a leading space, have the right
// 17 characters, so a length check alone would not pass.
TEST(MachineLimits, MacAddress) {
    struct Case {
        std::string input;
        bool valid;
    } cases[] = {
        {"AA:bb:CC:dd:EE:ff", true}, {"00:11:22:33:44:55", true}, {"aa-bb-cc-dd-ee-ff", false},
        {"aa:bb:cc:dd:ee", false},   {"aa:bb:cc:dd:ee:ff:00", false}, {"a:bb:cc:dd:ee:ff0", false},
        {"gg:bb:cc:dd:ee:ff", false}, {"", false}, {" aa:bb:cc:dd:ee:f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MachineLimits::isValidMacAddress(c.input), c.valid) << c.input;
}

TEST(MachineLimits, CPUAndMemoryBounds) {
    ASSERT_GE(MachineLimits::minCPU(), 1);
    ASSERT_GE(MachineLimits::maxCPU(), MachineLimits::minCPU());
    ASSERT_GT(MachineLimits::minMemory(), 0u);
    ASSERT_GE(MachineLimits::maxMemory(), MachineLimits::minMemory());

    EXPECT_TRUE(MachineLimits::isValidCPU(static_cast<int32_t>(MachineLimits::minCPU())));
    EXPECT_TRUE(MachineLimits::isValidCPU(static_cast<int32_t>(MachineLimits::maxCPU())));
    EXPECT_FALSE(MachineLimits::isValidCPU(static_cast<int32_t>(MachineLimits::minCPU() - 1)));
    EXPECT_FALSE(MachineLimits::isValidCPU(static_cast<int32_t>(MachineLimits::maxCPU() + 1)));

    EXPECT_FALSE(MachineLimits::isValidMemory(-1));
    EXPECT_TRUE(MachineLimits::isValidMemory(static_cast<int32_t>(MachineLimits::minMemory())));
    EXPECT_FALSE(MachineLimits::isValidMemory(static_cast<int32_t>(MachineLimits::minMemory() - 1)));
    // The validator takes an int32_t, so the upper edge is probed just when it fits. The strict
    // comparison leaves room for maximum plus one.
    if (MachineLimits::maxMemory() < static_cast<uint64_t>(INT32_MAX)) {
        EXPECT_TRUE(MachineLimits::isValidMemory(static_cast<int32_t>(MachineLimits::maxMemory())));
        EXPECT_FALSE(MachineLimits::isValidMemory(static_cast<int32_t>(MachineLimits::maxMemory() + 1)));
    }
}

}  // namespace
}  // namespace tesk
