/*
 * Runs a table of values through the percent encoder and back, then gives the decoder broken
 * escapes, which must come through unchanged.
 */
#include <string>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/MetadataValueEncoding.hpp"

namespace tesk {
namespace {

TEST(MetadataValueEncoding, MetadataValuesArePrintableASCIIAndDecodeBack) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"/data/ipsw/UniversalMac_14.0_Restore.ipsw", "/data/ipsw/UniversalMac_14.0_Restore.ipsw"},
        {"/home/ren\xC3\xA9/a b~", "/home/ren%C3%A9/a b~"},
        {"100%", "100%25"},
        {std::string("tab\tnul\0del\x7F", 12), "tab%09nul%00del%7F"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentEncodedMetadataValue(c.plain), c.encoded);
        EXPECT_EQ(percentDecodedMetadataValue(c.encoded), c.plain) << c.encoded;
    }
    // A "%" without two hex digits after it is kept.
    for (std::string text : {"%", "a%2", "%zz", "%%41"}) {
        // In "%%41" the first "%" is followed by "%4", not two hex digits, so it stays; decoding
        // resumes at the second "%", where "%41" gives "A".
        std::string expected = text == "%%41" ? "%A" : text;
        EXPECT_EQ(percentDecodedMetadataValue(text), expected) << text;
    }
}

}  // namespace
}  // namespace tesk
