/*
 * Checks SHA-256 digests, taken in one call or fed in pieces, and the helpers that turn bytes into
 * hexadecimal text and back. Finalizing resets the hasher, so one object can serve several
 * messages in turn.
 */
#include <string>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/SHA256.hpp"

namespace tesk {
namespace {

TEST(SHA256, KnownDigestsWholeAndInPieces) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    SHA256Hasher hasher;
    hasher.update("a");
    hasher.update("bc", 2);
    EXPECT_EQ(hasher.finalizeHex(), sha256Hex("abc"));
    // A finished hasher starts afresh.
    hasher.update("abc");
    EXPECT_EQ(hasher.finalizeHex(), sha256Hex("abc"));
    // The last finalizeHex reset the state, so what moves over is a fresh hasher and its digest is
    // that of no input.
    SHA256Hasher moved(std::move(hasher));
    EXPECT_EQ(moved.finalizeHex(), sha256Hex(""));
}

TEST(Hex, EncodesAndDecodesStrictly) {
    // The explicit length keeps the leading NUL, which would otherwise end the string at once.
    const std::string bytes("\x00\x7f\x80\xff", 4);
    EXPECT_EQ(hexEncode(bytes), "007f80ff");
    EXPECT_EQ(hexEncode(bytes, HexCase::upper), "007F80FF");
    for (const char* text : {"007f80ff", "007F80FF"}) {
        auto decoded = hexDecode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
    }
    EXPECT_TRUE(hexDecode("") && hexDecode("")->empty());
    for (const char* bad : {"0", "0g", " 00", "0x00"}) EXPECT_FALSE(hexDecode(bad)) << bad;
    EXPECT_TRUE(isLowercaseHex("0123456789abcdef"));
    EXPECT_FALSE(isLowercaseHex("ABCDEF"));
    EXPECT_FALSE(isLowercaseHex("g"));
}

}  // namespace
}  // namespace tesk
