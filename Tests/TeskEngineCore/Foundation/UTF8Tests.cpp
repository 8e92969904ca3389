/*
 * Checks UTF-8 handling through tables of byte strings: validation, replacement of bad bytes by
 * U+FFFD, and cutting a text down to its last bytes. The three are tied together, since the
 * results of replacing and cutting are passed back to the validator.
 */
#include <string>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/UTF8.hpp"

namespace tesk {
namespace {

TEST(UTF8, AcceptsShortestFormsOnly) {
    struct Case {
        std::string text;
        bool valid;
        const char* why;
    } cases[] = {
        {"", true, "empty"},
        {"plain ascii", true, "ascii"},
        {std::string("a\0b", 3), true, "NUL is a character"},
        {"\xC3\xA9", true, "U+00E9"},
        {"\xE2\x82\xAC", true, "U+20AC"},
        {"\xED\x9F\xBF", true, "U+D7FF, below the surrogates"},
        {"\xEE\x80\x80", true, "U+E000, above the surrogates"},
        {"\xF0\x9F\x98\x80", true, "U+1F600"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {"\xC0\x80", false, "overlong NUL"},
        {"\xC1\xBF", false, "overlong two bytes"},
        {"\xE0\x9F\xBF", false, "overlong three bytes"},
        {"\xF0\x8F\xBF\xBF", false, "overlong four bytes"},
        {"\xED\xA0\x80", false, "surrogate U+D800"},
        {"\xED\xBF\xBF", false, "surrogate U+DFFF"},
        {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
        {"\xF8\x88\x80\x80\x80", false, "five-byte form"},
        {"\x80", false, "continuation first"},
        {"\xC3", false, "cut at the end"},
        {"\xE2\x82", false, "cut at the end of three"},
        {"\xC3(", false, "bad continuation"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUTF8(c.text), c.valid) << c.why;
        // Replacing keeps good text as it is and always gives good text.
        auto replaced = replacingInvalidUTF8(c.text);
        EXPECT_TRUE(isValidUTF8(replaced)) << c.why;
        if (c.valid) {
            EXPECT_EQ(replaced, c.text) << c.why;
        } else {
            // The bytes EF BF BD are U+FFFD, the replacement character.
            EXPECT_NE(replaced.find("\xEF\xBF\xBD"), std::string::npos) << c.why;
        }
    }
}

TEST(UTF8, ReplacingTakesEachBadByteAloneAndKeepsTheRest) {
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(replacingInvalidUTF8("node\xff"), "node" + replacement);
    EXPECT_EQ(replacingInvalidUTF8("a\xff\xfe\xC3\xA9" "b"), "a" + replacement + replacement + "\xC3\xA9" "b");
    // E2 82 begins a three-byte sequence that "(" does not continue. Both bytes are replaced one
    // by one, and "(" survives because it is good by itself.
    EXPECT_EQ(replacingInvalidUTF8("\xE2\x82("), replacement + replacement + "(");
}

// The limit counts bytes, not characters. In the five bytes of "a", euro, "b", a limit of 3 would
// start at offset 2, inside the euro sign, so the start moves on to offset 4 and only "b" is left.
// A limit of 4 starts at offset 1, the first byte of the sign, and keeps it whole.
TEST(UTF8, TailKeepsAtMostTheLimitAndCutsNoSequence) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        std::string text;
        size_t limit;
        std::string tail;
        const char* why;
    } cases[] = {
        {"abc", 3, "abc", "short enough"},
        {"abc", 10, "abc", "shorter than the limit"},
        {"abcdef", 2, "ef", "plain cut"},
        {"a" + euro + "b", 4, euro + "b", "cut before a sequence"},
        {"a" + euro + "b", 3, "b", "cut inside a sequence moves past it"},
        {"a" + euro + "b", 2, "b", "cut on its last byte"},
        {euro, 0, "", "nothing kept"},
    };
    for (const auto& c : cases) {
        auto tail = utf8Tail(c.text, c.limit);
        EXPECT_EQ(tail, c.tail) << c.why;
        EXPECT_LE(tail.size(), c.limit) << c.why;
        EXPECT_TRUE(isValidUTF8(tail)) << c.why;
    }
}

}  // namespace
}  // namespace tesk
