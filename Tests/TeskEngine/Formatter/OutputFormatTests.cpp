/*
 * These tests fix the text that lists of images and machines are printed as. A format name is
 * parsed into an OutputFormat, and renderList turns a vector of details into a padded table, a
 * wide table or JSON. Tables derive their titles from the field names and their widths from the
 * longest cell, and an optional filter picks the columns. Whole strings are compared where spacing
 * matters, so a change of padding shows up here.
 */
#include <gtest/gtest.h>

#include "TeskEngine/Formatter/OutputFormat.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {
namespace {

using cli::columnTitle;
using cli::OutputFormat;
using cli::outputFormatFromRawValue;
using cli::renderList;

ImageDetails image(std::string name, std::string tag, std::string id, std::string used = "1G", std::string size = "2G") {
    ImageDetails d;
    d.image = std::move(name);
    d.tag = std::move(tag);
    d.imageID = std::move(id);
    d.spaceUsed = std::move(used);
    d.size = std::move(size);
    return d;
}

TEST(OutputFormat, RawValuesParseExactly) {
    EXPECT_EQ(outputFormatFromRawValue("table"), OutputFormat::table);
    EXPECT_EQ(outputFormatFromRawValue("json"), OutputFormat::json);
    EXPECT_EQ(outputFormatFromRawValue("wide"), OutputFormat::wide);
    // There is no folding of case, no trimming and no default: anything but the exact lower-case
    // word gives no format.
    for (const char* text : {"JSON", "Table", " wide", "", "yaml"}) EXPECT_FALSE(outputFormatFromRawValue(text)) << text;
}

TEST(OutputFormat, ColumnTitles) {
    // A dash goes where a capital follows a small letter, and a run of capitals stays together:
    // "aBC" becomes A-BC, while "aBcD" becomes A-BC-D.
    const std::pair<const char*, const char*> cases[] = {
        {"imageID", "IMAGE-ID"},         {"spaceUsed", "SPACE-USED"}, {"displayWidth", "DISPLAY-WIDTH"},
        {"displayDPI", "DISPLAY-DPI"},   {"macAddress", "MAC-ADDRESS"}, {"name", "NAME"},
        {"aBC", "A-BC"},                 {"aBcD", "A-BC-D"},
    };
    for (const auto& [field, title] : cases) EXPECT_EQ(columnTitle(field), title) << field;
}

TEST(OutputFormat, EmptyListRendersEmptyTableAndEmptyArray) {
    std::vector<ImageDetails> none;
    // Without rows there is no title line either, while JSON still has to be a valid document.
    EXPECT_EQ(renderList(OutputFormat::table, none), "");
    EXPECT_EQ(renderList(OutputFormat::wide, none), "");
    EXPECT_EQ(renderList(OutputFormat::json, none), "[]");
}

TEST(OutputFormat, TablePadsColumnsToTheWidestCellAndTrimsTheEnds) {
    std::vector<ImageDetails> images{image("a", "latest", "x"), image("bbbbbb", "v1", "yy")};
    // "bbbbbb" makes the first column six wide, so IMAGE gets one space of padding and one as
    // separator. The middle row keeps the padding after its last cell; the final row loses it
    // because the end of the whole text is trimmed.
    std::string expected =
        "IMAGE  TAG    IMAGE-ID SPACE-USED SIZE\n"
        "a      latest x        1G         2G  \n"
        "bbbbbb v1     yy       1G         2G";
    EXPECT_EQ(renderList(OutputFormat::table, images), expected);
    EXPECT_EQ(renderList(OutputFormat::wide, images), expected);
}

TEST(OutputFormat, WidthCountsCharactersNotBytes) {
    // The accented name has 8 characters in 10 bytes and the other has 9 characters, so one space
    // of padding and one separator are expected. Counting bytes would leave a single space.
    std::vector<ImageDetails> images{image("\xc3\xa9t\xc3\xa9-long", "t", "i"), image("abcdefghi", "t", "i")};
    auto text = renderList(OutputFormat::table, images);
    EXPECT_NE(text.find("\xc3\xa9t\xc3\xa9-long  t"), std::string::npos) << text;
}

TEST(OutputFormat, JSONHasSortedKeysAndPlainSlashes) {
    std::vector<ImageDetails> images{image("127.0.0.1:5000/tesk/base", "latest", "sha256:abc")};
    auto text = renderList(OutputFormat::json, images);
    EXPECT_NE(text.find("127.0.0.1:5000/tesk/base"), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    // The closing quote belongs to each search text: without it "image" would also match the start
    // of "imageID".
    auto order = {"\"image\"", "\"imageID\"", "\"size\"", "\"spaceUsed\"", "\"tag\""};
    // The first key must come after position 0 because the array's opening bracket is there.
    size_t last = 0;
    for (const char* key : order) {
        auto at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    auto parsed = nlohmann::json::parse(text);
    ASSERT_TRUE(parsed.is_array());
    EXPECT_EQ(parsed[0]["imageID"], "sha256:abc");
}

TEST(OutputFormat, FilterKeepsDeclarationOrder) {
    VMRuntimeConfiguration config("vm1");
    VMDetails a("vm1", "running", config, std::string("10.0.0.2"));
    VMDetails b("machine-two", "stopped", config);
    std::vector<VMDetails> machines{a, b};
    // The filter asks for state before cpu, but the columns keep their own order. The unknown name
    // "nothing" is ignored.
    auto text = renderList(OutputFormat::table, machines, std::vector<std::string>{"name", "state", "cpu", "memory", "ip", "nothing"});
    auto header = text.substr(0, text.find('\n'));
    // Only the whole text is trimmed: the title line keeps its padding.
    EXPECT_EQ(header, "NAME        CPU MEMORY STATE   IP      ");
    EXPECT_NE(text.find("vm1         2   4096M  running 10.0.0.2"), std::string::npos) << text;

    auto wide = renderList(OutputFormat::wide, machines,
                           std::vector<std::string>{"name", "state", "cpu", "memory", "ip", "displayWidth", "displayHeight",
                                                    "displayDPI", "macAddress"});
    EXPECT_EQ(wide.substr(0, wide.find('\n')),
              "NAME        CPU MEMORY STATE   IP       DISPLAY-WIDTH DISPLAY-HEIGHT DISPLAY-DPI MAC-ADDRESS      ");
    EXPECT_NE(wide.find(config.macAddress.string()), std::string::npos);
}

TEST(OutputFormat, MachineJSONLeavesAbsentValuesOut) {
    VMRuntimeConfiguration config("vm1");
    std::vector<VMDetails> machines{VMDetails("vm1", "stopped", config)};
    auto parsed = nlohmann::json::parse(renderList(OutputFormat::json, machines));
    // A null value would still count as contained, so this demands that the key is missing
    // altogether.
    EXPECT_FALSE(parsed[0].contains("ip"));
    EXPECT_FALSE(parsed[0].contains("metadata"));
    EXPECT_EQ(parsed[0]["name"], "vm1");
}

}  // namespace
}  // namespace tesk
