/*
 * Checks that the major version is the signed integer before the first dot, and that text which is
 * not a number, or exceeds int64_t as 9223372036854775808 does by one, gives 0.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/OSVersion.hpp"

namespace tesk {
namespace {

TEST(OSVersion, MajorNumber) {
    struct Case {
        std::string input;
        int64_t expected;
    } cases[] = {
        {"14.4.1", 14}, {"15", 15}, {"+13.0", 13}, {"-2.1", -2}, {"", 0}, {"x.1", 0}, {".5", 0},
        {"14a.1", 0},   {"+", 0},   {"9223372036854775807.1", INT64_MAX}, {"9223372036854775808", 0},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(getOSMajorVersion(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tesk
