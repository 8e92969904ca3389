// The one Base64 of the core: standard alphabet and padding, strict decoding.

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/Base64.hpp"

namespace tesk {
namespace {

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, RoundTripsWithStandardAlphabetAndPadding) {
    // Bytes fb ff split into the six-bit values 62, 63 and 60, so the "+/8=" case covers the two
    // alphabet characters that are not letters or digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},          {"f", "Zg=="},     {"fo", "Zm8="},
        {"foo", "Zm9v"},   {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
        {std::string("\0\0\0", 3), "AAAA"},   {"user:pa ss", "dXNlcjpwYSBzcw=="},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(base64Encode(raw), text);
        EXPECT_EQ(base64Encode(bytesOf(raw)), text);
        // Empty text must decode to an empty vector, which is a success and not the empty result
        // of a refusal.
        EXPECT_EQ(base64Decode(text), bytesOf(raw)) << text;
        EXPECT_TRUE(isBase64(text)) << text;
    }
}

TEST(Base64, DecodingRefusesAnythingButWholePaddedGroups) {
    for (const char* text : {"YQ", "YQ=", "Zm9vY", "A===", "====", "AB=C", "A=BC", "Zm8=Zm8=", " Zm9v", "Zm9v\n",
                             "Zm 9v", "Zm9-", "Zm9_", "Zm9\x80", "!!"}) {
        EXPECT_FALSE(base64Decode(text)) << text;
        EXPECT_FALSE(isBase64(text)) << text;
    }
    // The length is passed because a plain C string would end at the NUL, leaving only "Zm" to be
    // tested.
    EXPECT_FALSE(base64Decode(std::string_view("Zm\0v", 4)));
}

}  // namespace
}  // namespace tesk
