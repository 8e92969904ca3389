/*
 * Checks property list parsing and serializing, the preferences store built on them, and the
 * parsing of lease time text. The store tests share a fixture that points the store at a temporary
 * directory through an environment variable, so handles opened in one test see the same files.
 * They seed a file when needed, open a handle, set values, commit, then look at the result through
 * a new handle or on disk. Lease time parsing is tested apart, as a table of inputs and results.
 */
#include <gtest/gtest.h>

#include "Platform/SystemConfiguration/SCPreferences.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineServer/Core/Main.hpp"

namespace tesk {
namespace {

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistRawElement;
using platform::PlistValue;
using platform::PropertyList;
using platform::SCPreferences;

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

TEST(PropertyListTest, RejectsDocumentsThatAreNoDictionaryList) {
    // Each text breaks one rule: empty input, an array as root, a key without a value, an integer
    // with a trailing letter, a missing closing plist tag, and text after the end.
    for (const char* text : {
             "",
             "<plist version=\"1.0\"><array/></plist>",
             "<plist version=\"1.0\"><dict><key>a</key></dict></plist>",
             "<plist version=\"1.0\"><dict><key>a</key><integer>1x</integer></dict></plist>",
             "<plist version=\"1.0\"><dict><key>a</key><string>x</string></dict>",
             "<plist version=\"1.0\"><dict/></plist> trailing",
         }) {
        EXPECT_FALSE(PropertyList::parse(text)) << text;
    }
}

class SCPreferencesTest : public ::testing::Test {
protected:
    // Must stay declared before env, whose initializer uses this path. Members are destroyed in
    // reverse order, so env goes first.
    test::TempDir dir{"tesk-prefs"};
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
    // The new dictionary replaces the stored one whole rather than merging into it, so "Old" must
    // be gone after the commit.
    prefs->setValue("bootpd", PlistDictionary{{"DHCPLeaseTimeSecs", PlistValue(int64_t(600))}});
    // Nothing reaches the file before the commit.
    EXPECT_EQ(SCPreferences::create("reader", prefsID)->getValue("bootpd"),
              PlistValue(PlistDictionary{{"Old", PlistValue(true)}}));
    ASSERT_TRUE(prefs->commitChanges());

    // A new handle shows what reached the file, not what the committing handle still holds in
    // memory.
    auto reread = SCPreferences::create("reader", prefsID);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->getValue("other"), PlistValue("kept"));
    EXPECT_EQ(reread->getValue("bootpd"),
              PlistValue(PlistDictionary{{"DHCPLeaseTimeSecs", PlistValue(int64_t(600))}}));
}

TEST_F(SCPreferencesTest, CreatesTheStoreDirectoryOnCommit) {
    // No store directory or file has been set up here, yet a handle is expected: a missing file
    // counts as empty preferences, unlike one that cannot be parsed.
    auto prefs = SCPreferences::create("client", prefsID);
    ASSERT_TRUE(prefs);
    prefs->setValue("k", PlistValue(int64_t(1)));
    ASSERT_TRUE(prefs->commitChanges());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "store" / prefsID));
}

TEST_F(SCPreferencesTest, UnreadableFileGivesNoHandleAndStaysUntouched) {
    std::filesystem::create_directories(dir / "store");
    test::writeFile(dir / "store" / prefsID, "not a property list");
    EXPECT_FALSE(SCPreferences::create("client", prefsID));
    EXPECT_EQ(test::readFile(dir / "store" / prefsID), "not a property list");
}

TEST_F(SCPreferencesTest, RejectsIdsThatAreNoPlainFileName) {
    // The id is joined to the store directory, so "../escape.plist" would land outside it and
    // "a/b.plist" in a subdirectory.
    for (const char* id : {"", ".", "..", "../escape.plist", "a/b.plist"}) {
        EXPECT_FALSE(SCPreferences::create("client", id)) << id;
    }
    EXPECT_FALSE(SCPreferences::create("", prefsID));
}

TEST_F(SCPreferencesTest, FailedCommitKeepsTheOldFile) {
    std::filesystem::create_directories(dir / "store");
    test::writeFile(dir / "store" / prefsID, PropertyList::serialize({{"a", PlistValue("old")}}));
    auto prefs = SCPreferences::create("client", prefsID);
    ASSERT_TRUE(prefs);
    prefs->setValue("a", PlistValue("new"));
    // The temporary file cannot be created where a directory of its name sits.
    std::filesystem::create_directory(dir / "store" / (std::string(prefsID) + ".tmp." + std::to_string(::getpid())));
    // Depends on the blocking directory having exactly the temporary name that the commit uses, id
    // plus ".tmp." plus process id. If that naming changes, the commit succeeds and this check
    // fails.
    EXPECT_FALSE(prefs->commitChanges());
    EXPECT_EQ(SCPreferences::create("reader", prefsID)->getValue("a"), PlistValue("old"));
}

TEST(LeaseTimeTest, ParsesOnlyPlainSigned32BitDecimals) {
    struct Case {
        const char* text;
        std::optional<int32_t> expected;
    };
    // The limits are tested on both sides: 2147483647 passes and 2147483648 does not. 4294967296
    // is 2^32, which would turn into 0 if a wider result were merely cut to 32 bits.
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
        // An empty optional differs from one holding 0, so "0" and rejected text cannot be
        // confused. The quotes make outer spaces visible in failure output.
        EXPECT_EQ(Main::parseLeaseTime(c.text), c.expected) << "'" << c.text << "'";
    }
}

}  // namespace
}  // namespace tesk
