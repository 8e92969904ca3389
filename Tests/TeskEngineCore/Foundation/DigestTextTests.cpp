/*
 * Checks how shortenSHA cuts digests down for display.
 */
#include <string>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/DigestText.hpp"

namespace tesk {
namespace {

// Each "sha256:" is dropped wherever it stands, then twelve characters are kept:
// "xsha256:0123456789abcdef" becomes "x0123456789abcdef", then "x0123456789a".
TEST(DigestText, ShortenSHA) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"sha256:" + std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), "0123456789ab"},
        {"abc", "abc"},
        {"sha256:sha256:abc", "abc"},
        {"", ""},
        {"xsha256:0123456789abcdef", "x0123456789a"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortenSHA(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tesk
