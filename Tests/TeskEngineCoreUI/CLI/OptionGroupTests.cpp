/*
 * Runs the option groups through a real CLI11 parser and checks which texts they accept, what they
 * store and what their values map to. Command gathers the groups in one app. The table and default
 * tests parse into a new Command and compare exit status, captured output and fields, while the
 * help test reads the app's help text directly. The two mapping tests skip the parser: they fill a
 * group by hand and look at the property set it yields.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Support/TestSupport.hpp"
#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"
#include "TeskEngineCoreUI/CLI/VMCommonOptions.hpp"
#include "TeskEngineCoreUI/CLI/VMCoreOptionsMapper.hpp"
#include "TeskEngineCoreUI/CLI/VMEditOptions.hpp"
#include "TeskEngineCoreUI/CLI/VMEditableCommonOptions.hpp"

namespace tesk {
namespace {

// A command embedding all three groups and a positional, as the runner and
// the run command do.
struct Command {
    CLI::App app{"Test command", "cmd"};
    VMCommonOptions common;
    VMEditOptions edit;
    VMEditableCommonOptions editable;
    std::string name;
    std::string out, err;

    // Options are registered in this order, and CLI11 prints them in registration order, so moving
    // a call here also changes the help text that the golden file pins.
    Command() {
        common.addTo(app);
        edit.addTo(app);
        editable.addTo(app);
        // The parser keeps a reference to name and writes through it during parse, so a Command
        // has to stay where it was constructed. Being required, the positional makes an empty
        // command line fail.
        app.add_option("name", name, "The name of the VM.")->required();
    }

    // Returns 0 when parsing succeeds and otherwise the status that parseFailureExit picks. CLI11
    // reports --help by throwing as well, so a non-error also passes through the catch block: it
    // comes back as 0 with the help text in out.
    int parse(std::vector<std::string> args) {
        std::vector<std::string> argv = {"cmd"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The pointers refer to the strings inside argv, so they are collected only once argv is
        // complete. Growing argv afterwards could reallocate it and leave them dangling.
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        std::ostringstream o, e;
        int status = 0;
        try {
            // CLI11 treats the first element as the program name and does not parse it, which is
            // why argv starts with "cmd".
            app.parse(int(raw.size()), raw.data());
        } catch (const CLI::ParseError& error) {
            status = OptionSupport::parseFailureExit(app, error, o, e);
        }
        // Both texts are replaced on every call, so they describe the latest parse only.
        out = o.str();
        err = e.str();
        return status;
    }
};

TEST(OptionGroups, DefaultsWhenNothingIsGiven) {
    Command c;
    // A failed parse would make the field checks below meaningless, so the test stops here and
    // shows the parser's message.
    ASSERT_EQ(c.parse({"vm"}), 0) << c.err;
    EXPECT_FALSE(c.common.disableGraphicalConsole);
    EXPECT_FALSE(c.common.enableDynamicResolution);
    EXPECT_FALSE(c.common.recovery);
    EXPECT_FALSE(c.common.vncPort);
    EXPECT_TRUE(c.common.mounts.empty());
    EXPECT_FALSE(c.common.netInterface);
    EXPECT_FALSE(c.edit.cpu);
    EXPECT_FALSE(c.edit.memory);
    EXPECT_FALSE(c.editable.macAddress || c.editable.metadata || c.editable.displayWidth ||
                 c.editable.displayHeight || c.editable.displayDPI);
}

// One row of the parse table. The check may be null, as it is on the refused rows, where status
// and error text are all there is to compare.
struct ParseCase {
    std::vector<std::string> args;
    int status;
    std::function<void(const Command&)> check;
};

TEST(OptionGroups, ParseTable) {
    // The port rows bracket the accepted range: 0 and 65535 pass, 65536 fails. "010" is read as
    // decimal 10 and not as octal 8, while a sign, a hex prefix, letters or an empty text are
    // refused.
    const std::vector<ParseCase> cases = {
        {{"--disable-graphical-console", "--enable-dynamic-resolution", "--recovery", "vm"}, 0,
         [](const Command& c) {
             EXPECT_TRUE(c.common.disableGraphicalConsole && c.common.enableDynamicResolution && c.common.recovery);
         }},
        {{"--mount", "/a:/b", "--mount", "/c:/d", "vm"}, 0,
         [](const Command& c) {
             // Repeating --mount appends in the order given, and each use takes exactly one value.
             EXPECT_EQ(c.common.mounts, (std::vector<std::string>{"/a:/b", "/c:/d"}));
             EXPECT_EQ(c.name, "vm");
         }},
        // The machine name after a mount stays the positional.
        {{"--mount", "/a:/b", "vm"}, 0, [](const Command& c) { EXPECT_EQ(c.name, "vm"); }},
        {{"--mount", "-x", "vm"}, 0,
         [](const Command& c) { EXPECT_EQ(c.common.mounts, std::vector<std::string>{"-x"}); }},
        {{"--mount", "--recovery", "vm"}, 0,
         [](const Command& c) {
             // --mount takes the next argument even when it looks like an option, so "--recovery"
             // is stored as a mount and the flag stays off. --net-interface refuses the same input
             // with status 64.
             EXPECT_EQ(c.common.mounts, std::vector<std::string>{"--recovery"});
             EXPECT_FALSE(c.common.recovery);
         }},
        {{"--net-interface", "-x", "vm"}, 64, nullptr},
        {{"--net-interface", "--recovery", "vm"}, 64, nullptr},
        {{"--net-interface", "en0", "vm"}, 0,
         [](const Command& c) { EXPECT_EQ(c.common.netInterface, "en0"); }},
        {{"--vnc-port", "0", "vm"}, 0, [](const Command& c) { EXPECT_EQ(c.common.vncPort, 0); }},
        {{"--vnc-port", "65535", "vm"}, 0, [](const Command& c) { EXPECT_EQ(c.common.vncPort, 65535); }},
        {{"--vnc-port", "010", "vm"}, 0, [](const Command& c) { EXPECT_EQ(c.common.vncPort, 10); }},
        {{"--vnc-port", "65536", "vm"}, 64, nullptr},
        {{"--vnc-port", "abc", "vm"}, 64, nullptr},
        {{"--vnc-port", "-1", "vm"}, 64, nullptr},
        {{"--vnc-port", "0x50", "vm"}, 64, nullptr},
        {{"--vnc-port", "", "vm"}, 64, nullptr},
        {{"--vnc-port", "+5", "vm"}, 64, nullptr},
        {{"-c", "4", "-m", "8192", "vm"}, 0,
         [](const Command& c) {
             // The two numbers have different ranges. Memory is unsigned: 18446744073709551615
             // (UINT64_MAX) passes, one more fails, and so does -1. The CPU count is signed: -2
             // passes here, but 9223372036854775808, one above the largest signed 64-bit value,
             // fails.
             EXPECT_EQ(c.edit.cpu, 4);
             EXPECT_EQ(c.edit.memory, 8192u);
         }},
        {{"--cpu", "-2", "vm"}, 0, [](const Command& c) { EXPECT_EQ(c.edit.cpu, -2); }},
        {{"--memory", "-1", "vm"}, 64, nullptr},
        {{"--memory", "18446744073709551615", "vm"}, 0,
         [](const Command& c) { EXPECT_EQ(c.edit.memory, UINT64_MAX); }},
        {{"--memory", "18446744073709551616", "vm"}, 64, nullptr},
        {{"--cpu", "9223372036854775808", "vm"}, 64, nullptr},
        {{"--cpu", "0x10", "vm"}, 64, nullptr},
        {{"--display-width", "1.5", "vm"}, 64, nullptr},
        {{"--display-width", "2560", "--display-height", "1600", "--display-dpi", "144", "vm"}, 0,
         [](const Command& c) {
             // Display sizes are whole numbers; the row above with 1.5 is refused and not rounded.
             EXPECT_EQ(c.editable.displayWidth, 2560);
             EXPECT_EQ(c.editable.displayHeight, 1600);
             EXPECT_EQ(c.editable.displayDPI, 144);
         }},
        // Malformed texts pass the group unchanged.
        {{"--mac-address", "zz:not-a-mac", "--metadata", "%%%not base64", "vm"}, 0,
         [](const Command& c) {
             EXPECT_EQ(c.editable.macAddress, "zz:not-a-mac");
             EXPECT_EQ(c.editable.metadata, "%%%not base64");
         }},
        {{"--net-interface", "-x", "--net-interface", "en1", "vm"}, 64, nullptr},
        {{"--vnc-port", "vm"}, 64, nullptr},
        // A flag takes no value, whatever the value says.
        {{"--recovery=1", "vm"}, 64, nullptr},
        {{"--recovery=false", "vm"}, 64, nullptr},
        {{"--disable-graphical-console=0", "vm"}, 64, nullptr},
        {{"--enable-dynamic-resolution=yes", "vm"}, 64, nullptr},
        {{"--unknown", "vm"}, 64, nullptr},
        {{}, 64, nullptr},
        {{"--help"}, 0, [](const Command& c) { EXPECT_NE(c.out.find("--mount"), std::string::npos); }},
    };
    for (const auto& tc : cases) {
        std::string label;
        // Brackets keep the argument boundaries visible in a failure message, so an empty argument
        // shows as [].
        for (const auto& a : tc.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        // Every row needs its own Command, because values parsed for one row would otherwise still
        // be in the fields for the next.
        Command c;
        EXPECT_EQ(c.parse(tc.args), tc.status);
        if (tc.status == 64) {
            // rfind with position 0 can only match at the very start, so this checks that the
            // message begins with "Error: ".
            EXPECT_EQ(c.err.rfind("Error: ", 0), 0u) << c.err;
        } else {
            EXPECT_EQ(c.err, "");
        }
        if (tc.check) tc.check(c);
    }
}

TEST(OptionGroups, HelpListsOptionsInOrderWithTheirTexts) {
    Command c;
    std::string help = c.app.help();
    // The comparison is exact, so a change to an option's wording, order or layout has to be made
    // in the golden file too.
    auto golden = test::readFile(test::sourceDir() / "Tests/TeskEngineCoreUI/CLI/Golden/option-groups-help.txt");
    EXPECT_EQ(help, golden);
}

// Maps the group once empty and once full, to show that a field is set in the result only if its
// option was given.
TEST(OptionGroups, EditableMapping) {
    VMEditableCommonOptions none;
    auto empty = VMCoreOptionsMapper::mapEditableOptionsToUserVMProperties(none);
    EXPECT_FALSE(empty.cpu || empty.memory || empty.disableGraphicalConsole || empty.displayWidth ||
                 empty.displayHeight || empty.displayDPI || empty.dynamicResolution || empty.macAddress ||
                 empty.recovery || empty.metadata || empty.diskSizeGB || empty.restoreImage || empty.vncPort ||
                 empty.netInterface || empty.mounts || empty.attachedDisks);

    VMEditableCommonOptions all;
    // Not a valid address on purpose: the mapper copies the text without validating it.
    all.macAddress = "not:a:mac";
    all.metadata = "e30=";
    all.displayWidth = 1024;
    all.displayHeight = 768;
    all.displayDPI = 72;
    auto set = VMCoreOptionsMapper::mapEditableOptionsToUserVMProperties(all);
    EXPECT_EQ(set.macAddress, "not:a:mac");
    EXPECT_EQ(set.metadata, "e30=");
    EXPECT_EQ(set.displayWidth, 1024);
    EXPECT_EQ(set.displayHeight, 768);
    EXPECT_EQ(set.displayDPI, 72);
    // Properties that this group has no option for stay unset even when all of its own are filled.
    EXPECT_FALSE(set.cpu || set.memory || set.disableGraphicalConsole || set.dynamicResolution || set.recovery ||
                 set.diskSizeGB || set.restoreImage || set.vncPort || set.netInterface || set.mounts ||
                 set.attachedDisks);
}

TEST(OptionGroups, StartMapping) {
    VMCommonOptions none;
    // overrides takes its mounts from its first argument, so the raw texts held in the group must
    // not turn up in the result.
    none.mounts = {"ignored:by-the-mapper"};
    auto unset = none.overrides({}, {});
    // Compared with false and not just tested for truth: an empty optional would pass
    // EXPECT_FALSE, but it does not equal false.
    EXPECT_EQ(unset.disableGraphicalConsole, false);
    EXPECT_EQ(unset.dynamicResolution, false);
    EXPECT_EQ(unset.recovery, false);
    EXPECT_FALSE(unset.vncPort);
    EXPECT_FALSE(unset.netInterface);
    // With nothing to mount or attach the lists are present but empty, unlike in the editable
    // mapping, where they are absent. The assertion also guards the dereferences below.
    ASSERT_TRUE(unset.mounts && unset.attachedDisks);
    EXPECT_TRUE(unset.mounts->empty());
    EXPECT_TRUE(unset.attachedDisks->empty());
    EXPECT_FALSE(unset.cpu || unset.memory || unset.displayWidth || unset.displayHeight || unset.displayDPI ||
                 unset.macAddress || unset.metadata || unset.diskSizeGB || unset.restoreImage);

    VMCommonOptions all;
    all.disableGraphicalConsole = true;
    all.enableDynamicResolution = true;
    all.recovery = true;
    all.vncPort = 5900;
    all.netInterface = "en0";
    std::vector<Mount> mounts = {Mount("/a", "/b")};
    // The second path starts with a dash to show that disks are passed on as given, with no option
    // parsing at this stage.
    std::vector<std::filesystem::path> disks = {"/x/one.aimg", "-two.aimg"};
    auto set = all.overrides(mounts, disks);
    EXPECT_EQ(set.disableGraphicalConsole, true);
    EXPECT_EQ(set.dynamicResolution, true);
    EXPECT_EQ(set.recovery, true);
    EXPECT_EQ(set.vncPort, 5900);
    EXPECT_EQ(set.netInterface, "en0");
    EXPECT_EQ(set.mounts, mounts);
    EXPECT_EQ(set.attachedDisks, disks);
    EXPECT_FALSE(set.cpu || set.memory || set.displayWidth || set.macAddress || set.metadata);
}

}  // namespace
}  // namespace tesk
