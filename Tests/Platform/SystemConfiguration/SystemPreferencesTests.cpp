/*
 * Checks the XML property list reader and writer, and the preferences store that keeps such lists
 * in files. The list tests pass text through parse and serialize and compare values, with strict
 * refusal of anything the reader might misread, since a misread list would be damaged by the next
 * rewrite. The store tests point an environment variable at a temporary directory, open a handle
 * with create, change it with setValue and write it with commitChanges. They open a second handle
 * to see what really reached the disk. Bad files, bad names and failed commits must leave the
 * existing data as it was.
 */
#include <gtest/gtest.h>

#include "Platform/SystemConfiguration/SCPreferences.hpp"
#include "Support/TestSupport.hpp"

namespace tesk {
namespace {

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistRawElement;
using platform::PlistValue;
using platform::PropertyList;
using platform::SCPreferences;

// Equality is tested on the parsed values, not on the text. The list mixes what a writer can
// easily lose: a negative integer, markup characters in a string, a real next to booleans, an
// empty dictionary, and a date that is carried as raw XML.
TEST(PropertyListTest, RoundTripsNestedValuesAndEscapes) {
    PlistDictionary root{
        {"bootpd", PlistDictionary{{"DHCPLeaseTimeSecs", PlistValue(int64_t(-600))}}},
        {"name", PlistValue("a<b>&c")},
        {"flags", PlistArray{PlistValue(true), PlistValue(false), PlistValue(1.5)}},
        {"empty", PlistDictionary{}},
        {"stamp", PlistRawElement{"<date>2024-01-01T00:00:00Z</date>"}},
    };
    auto parsed = PropertyList::parse(PropertyList::serialize(root));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, root);
}

// The binary sample contains zero bytes, so its length of 50 is passed explicitly; without it the
// string would stop at the first zero. The other samples are refused for broken syntax, a root
// that is not a dictionary, text after the end, values that do not fit their element, keys without
// a value, or a repeated key.
TEST(PropertyListTest, RejectsDocumentsThatAreNoDictionaryList) {
    // A binary list of {"a": "x"}: the store only ever held the XML form.
    const std::string binary("bplist00\xd1\x01\x02\x51\x61\x51\x78\x08\x0b\x0d\x00\x00\x00\x00\x00\x00\x01\x01\x00"
                             "\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                             "\x00\x00\x0f",
                             50);
    for (const std::string& text : {
             std::string(),
             std::string("not a property list"),
             std::string("<plist version=\"1.0\"><array/></plist>"),
             std::string("<plist version=\"1.0\"><string>x</string></plist>"),
             std::string("<plist version=\"1.0\"><dict/></plist> trailing"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><string>&bogus;</string></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><string>a<b</string></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><bogus/></dict></plist>"),
             // Above the signed 64-bit range that integers are read into.
             std::string("<plist version=\"1.0\"><dict><key>a</key><integer>9223372036854775808</integer></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><integer>18446744073709551615</integer></dict></plist>"),
             binary,
             // What the library would read as something else, or as nothing.
             std::string("<plist version=\"1.0\"><dict><key>a</key><integer>7x</integer></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><integer> 5</integer></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><integer>+5</integer></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><integer>0x10</integer></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><integer></integer></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><integer>-</integer></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><integer>99999999999999999999</integer></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><real>1.5q</real></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><true>x</true></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><date>x</date></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><data>!!</data></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><true/><key>b</key></dict></plist>"),
             std::string("<plist version=\"1.0\"><dict><key>a</key><true/><key>a</key><false/></dict></plist>"),
         }) {
        // The loop goes on after a failure, and the text is printed to show which sample was
        // accepted.
        EXPECT_FALSE(PropertyList::parse(text)) << text;
    }
}

// Covers both ends of the range. INT64_MIN is the delicate one: its magnitude,
// 9223372036854775808, is one more than INT64_MAX, so a reader that took the digits first and
// negated them afterwards would refuse or overflow it.
TEST(PropertyListTest, ReadsIntegersAcrossTheSignedRange) {
    for (int64_t n : {int64_t(0), int64_t(-1), int64_t(600), INT64_MIN, INT64_MAX}) {
        auto parsed = PropertyList::parse("<plist version=\"1.0\"><dict><key>n</key><integer>" + std::to_string(n) +
                                          "</integer></dict></plist>");
        ASSERT_TRUE(parsed) << n;
        EXPECT_EQ(parsed->at("n"), PlistValue(n));
        // Both sides are optionals, so a second parse that fails shows up as a mismatch and is not
        // dereferenced.
        EXPECT_EQ(PropertyList::parse(PropertyList::serialize(*parsed)), parsed) << n;
    }
}

// A list exactly as the store's earlier, hand-written writer put it on disk.
const char* const earlierWriterFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>bootpd</key>\n"
    "\t<dict>\n"
    "\t\t<key>DHCPLeaseTimeSecs</key>\n"
    "\t\t<integer>-600</integer>\n"
    "\t</dict>\n"
    "\t<key>empty</key>\n"
    "\t<string></string>\n"
    "\t<key>flags</key>\n"
    "\t<array>\n"
    "\t\t<true/>\n"
    "\t\t<false/>\n"
    "\t\t<real>1.5</real>\n"
    "\t\t<integer>9223372036854775807</integer>\n"
    "\t</array>\n"
    "\t<key>k&amp;y</key>\n"
    "\t<real>0.10000000000000001</real>\n"
    "\t<key>name</key>\n"
    "\t<string>a&lt;b&gt;&amp;c \"q\" 'a'</string>\n"
    "\t<key>none</key>\n"
    "\t<array/>\n"
    "\t<key>nothing</key>\n"
    "\t<dict/>\n"
    "\t<key>stamp</key>\n"
    "\t<date>2024-01-01T00:00:00Z</date>\n"
    "</dict>\n"
    "</plist>\n"
    ;

// The values that the text above must yield, and from which it must be written again. They are
// listed in a different order from the file, whose keys are sorted, so the output has to come out
// in key order whatever the order here. The real 0.1 appears in the file as 0.10000000000000001,
// whose 17 significant digits read back as the same double. The date keeps its tags, as a raw
// element holds the whole XML.
const PlistDictionary earlierWriterValues{
    {"bootpd", PlistDictionary{{"DHCPLeaseTimeSecs", PlistValue(int64_t(-600))}}},
    {"name", PlistValue("a<b>&c \"q\" 'a'")},
    {"empty", PlistValue("")},
    {"flags", PlistArray{PlistValue(true), PlistValue(false), PlistValue(1.5), PlistValue(INT64_MAX)}},
    {"nothing", PlistDictionary{}},
    {"none", PlistArray{}},
    {"stamp", PlistRawElement{"<date>2024-01-01T00:00:00Z</date>"}},
    {"k&y", PlistValue(0.1)},
};

TEST(PropertyListTest, ReadsFilesOfTheEarlierWriterAndWritesTheSameForm) {
    auto parsed = PropertyList::parse(earlierWriterFile);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, earlierWriterValues);
    // The same XML, element for element and tab for tab, apart from a
    // document type line after the declaration.
    std::string written = PropertyList::serialize(earlierWriterValues);
    // The first newline ends the XML declaration, so a document type line can begin right after
    // it.
    const auto declarationEnd = written.find('\n');
    // The compared text is 17 characters long, counting the newline in front and the space behind.
    // If the writer adds no such line, nothing is cut.
    if (written.compare(declarationEnd, 17, "\n<!DOCTYPE plist ") == 0) {
        // Removes from the newline before the document type up to, but not including, the newline
        // that ends it. One newline therefore stays between the declaration and the plist element.
        // This relies on the document type taking a single line.
        written.erase(declarationEnd, written.find('\n', declarationEnd + 1) - declarationEnd);
    }
    EXPECT_EQ(written, earlierWriterFile);
}

TEST(PropertyListTest, KeepsDataItDoesNotInterpretAcrossARewrite) {
    // Data as the earlier writer kept it, on one line.
    auto parsed = PropertyList::parse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>blob</key>\n\t<data>AAECAw==</data>\n</dict>\n</plist>\n");
    ASSERT_TRUE(parsed);
    // The pointer is null when the value holds another type, so it is checked before use.
    const auto* blob = parsed->at("blob").get<PlistRawElement>();
    ASSERT_TRUE(blob);
    // Searches for the encoded bytes and does not compare the whole element, which leaves the
    // white space around them open.
    EXPECT_NE(blob->xml.find("AAECAw=="), std::string::npos) << blob->xml;
    EXPECT_EQ(PropertyList::parse(PropertyList::serialize(*parsed)), parsed);
}

// Gives each test a store directory of its own, so that no test touches real preferences or sees
// another's files.
class SCPreferencesTest : public ::testing::Test {
protected:
    // Must stay declared before env, whose initializer uses this path; members are initialized in
    // order of declaration.
    test::TempDir dir{"tesk-prefs"};
    // The store directory is named but not created. Tests that need a file in it create it first,
    // and the commit test below depends on its absence.
    test::ScopedEnv env{SCPreferences::storeDirectoryVariable, (dir / "store").string()};
    static constexpr const char* prefsID = "com.apple.InternetSharing.default.plist";
};

TEST_F(SCPreferencesTest, CommitWritesOnlyWhatWasSetAndKeepsOtherKeys) {
    std::filesystem::create_directories(dir / "store");
    test::writeFile(dir / "store" / prefsID,
                    PropertyList::serialize({{"other", PlistValue("kept")},
                                             {"bootpd", PlistDictionary{{"Old", PlistValue(true)}}}}));
    auto prefs = SCPreferences::create("client", prefsID);
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->getValue("other"), PlistValue("kept"));
    // Replaces the whole value of the key. The "Old" entry inside it is gone after the commit, as
    // the last check shows: untouched top-level keys are kept, but nested dictionaries are not
    // merged.
    prefs->setValue("bootpd", PlistDictionary{{"DHCPLeaseTimeSecs", PlistValue(int64_t(600))}});
    // Nothing reaches the file before the commit.
    EXPECT_EQ(SCPreferences::create("reader", prefsID)->getValue("bootpd"),
              PlistValue(PlistDictionary{{"Old", PlistValue(true)}}));
    ASSERT_TRUE(prefs->commitChanges());

    // A new handle has to load the file, so this checks what was written and not what the first
    // handle holds in memory.
    auto reread = SCPreferences::create("reader", prefsID);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->getValue("other"), PlistValue("kept"));
    EXPECT_EQ(reread->getValue("bootpd"),
              PlistValue(PlistDictionary{{"DHCPLeaseTimeSecs", PlistValue(int64_t(600))}}));
}

TEST_F(SCPreferencesTest, CreatesTheStoreDirectoryOnCommit) {
    // A missing file is not an error, unlike a damaged one: create still gives a handle, and the
    // directory and file appear with the commit.
    auto prefs = SCPreferences::create("client", prefsID);
    ASSERT_TRUE(prefs);
    prefs->setValue("k", PlistValue(int64_t(1)));
    ASSERT_TRUE(prefs->commitChanges());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "store" / prefsID));
}

TEST_F(SCPreferencesTest, UnreadableFileGivesNoHandleAndStaysUntouched) {
    std::filesystem::create_directories(dir / "store");
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    // The second and third samples hold entries that could be read in part. A handle built from
    // such a partial reading would drop the rest, here the "lost" key or the lease time, at its
    // next commit.
    for (const std::string& text : {
             std::string("not a property list"),
             // Damaged lists a lenient reader would take, and so rewrite.
             head + "\t<key>bootpd</key>\n\t<dict>\n\t\t<key>DHCPLeaseTimeSecs</key>\n\t\t<integer>7x</integer>\n"
                    "\t</dict>\n</dict>\n</plist>\n",
             head + "\t<key>kept</key>\n\t<string>x</string>\n\t<key>lost</key>\n</dict>\n</plist>\n",
         }) {
        test::writeFile(dir / "store" / prefsID, text);
        EXPECT_FALSE(SCPreferences::create("client", prefsID)) << text;
        // Compares the full text, so opening the store may not repair or reformat the file either.
        EXPECT_EQ(test::readFile(dir / "store" / prefsID), text);
    }
}

// The id becomes a file name inside the store directory. A separator or a dot name would lead to
// another place, as "../escape.plist" would land beside the store.
TEST_F(SCPreferencesTest, RejectsIdsThatAreNoPlainFileName) {
    for (const char* id : {"", ".", "..", "../escape.plist", "a/b.plist"}) {
        EXPECT_FALSE(SCPreferences::create("client", id)) << id;
    }
    // The client's name is required as well, even when the id is good.
    EXPECT_FALSE(SCPreferences::create("", prefsID));
}

TEST_F(SCPreferencesTest, FailedCommitKeepsTheOldFile) {
    std::filesystem::create_directories(dir / "store");
    test::writeFile(dir / "store" / prefsID, PropertyList::serialize({{"a", PlistValue("old")}}));
    auto prefs = SCPreferences::create("client", prefsID);
    ASSERT_TRUE(prefs);
    // The change is made before the obstacle is put in place, so the failure below comes from the
    // commit itself.
    prefs->setValue("a", PlistValue("new"));
    // The temporary file cannot be created where a directory of its name sits.
    std::filesystem::create_directory(dir / "store" / (std::string(prefsID) + ".tmp." + std::to_string(::getpid())));
    // The obstacle repeats the name that commitChanges gives its temporary file: the id, ".tmp."
    // and the process ID, ending in ".tmp.42" for process 42. If that scheme changes, this test
    // must change with it, or the commit will succeed and the check fail.
    EXPECT_FALSE(prefs->commitChanges());
    EXPECT_EQ(SCPreferences::create("reader", prefsID)->getValue("a"), PlistValue("old"));
}

}  // namespace
}  // namespace tesk
