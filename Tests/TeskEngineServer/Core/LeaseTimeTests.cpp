/*
 * Checks, over a table of texts, that a lease time is accepted only as a whole signed decimal that
 * fits 32 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "TeskEngineServer/Core/Main.hpp"

namespace tesk {
namespace {

using server::Main;

TEST(LeaseTimeTest, ParsesOnlyPlainSigned32BitDecimals) {
    struct Case {
        const char* text;
        std::optional<int32_t> expected;
    };
    // The out-of-range rows sit just past the limits. 4294967296 is 2^32, which a parser that cut
    // the value to 32 bits would return as 0 instead of refusing.
    const Case cases[] = {
        {"600", 600},
        {"+600", 600},
        {"-5", -5},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"4294967296", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {" 600", std::nullopt},
        {"600 ", std::nullopt},
        {"600s", std::nullopt},
        {"6e2", std::nullopt},
        {"0x10", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"+-1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Main::parseLeaseTime(c.text), c.expected) << "'" << c.text << "'";
    }
}

}  // namespace
}  // namespace tesk
