// JSON forms of the pipe-action records and the guest-tools messages.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Communicator/PipeAction.hpp"
#include "TeskEngineCore/VM/Contracts.hpp"

namespace tesk {
namespace {

using nlohmann::json;

// Encoding and decoding are deliberately not mirror images here: a default-built record writes
// false for two members, while an empty object decodes to absent values instead of those defaults.
// The decoder must not fill them in, or a caller could no longer tell "not given" from "false".
TEST(PipeActionRecords, OptionsEncodeTheirDefaultsAndDecodeMissingMembersAsAbsent) {
    // The parentheses around the json value are needed because the preprocessor would split the
    // macro's arguments at commas inside braces.
    EXPECT_EQ(UserVMOptions{}.toJSON(), (json{{"bootMacOSRecovery", false}, {"force", false}}));
    UserVMOptions empty = UserVMOptions::fromJSON(json::object());
    EXPECT_EQ(empty.bootMacOSRecovery, std::nullopt);
    EXPECT_EQ(empty.force, std::nullopt);
    EXPECT_EQ(empty.name, std::nullopt);
    UserVMOptions full;
    full.name = "vm";
    // Negative on purpose: the count is signed and must survive the round trip.
    full.cpu = -1;
    full.memorySizeMB = 4096;
    full.diskSizeGB = 80;
    full.restoreImage = "/r.ipsw";
    full.graphicalConsole = true;
    full.displayWidth = 1;
    full.displayHeight = 2;
    full.displayDPI = 3;
    full.bootMacOSRecovery = true;
    EXPECT_EQ(UserVMOptions::fromJSON(full.toJSON()), full);
}

// An absent optional member is left out of the JSON, not written as null. In the other direction a
// null options counts as absent, and the unknown member "x" is ignored.
TEST(PipeActionRecords, ActionAndResultRoundTripsAndAbsentMembers) {
    VMPipeAction plain{"vm", "stop", std::nullopt};
    EXPECT_EQ(plain.toJSON(), (json{{"command", "vm"}, {"subcommand", "stop"}}));
    EXPECT_EQ(VMPipeAction::fromJSON(json{{"command", "vm"}, {"subcommand", "stop"}, {"options", nullptr}, {"x", 1}}), plain);
    VMPipeAction withOptions{"vm", "edit", UserVMOptions{}};
    // Works as a round trip because the defaults are written out as false and read back as false,
    // not as absent.
    EXPECT_EQ(VMPipeAction::fromJSON(withOptions.toJSON()), withOptions);

    PipeActionResult bare{"t", "m", std::nullopt, std::nullopt};
    EXPECT_EQ(PipeActionResult::fromJSON(json{{"type", "t"}, {"message", "m"}}), bare);
    EXPECT_EQ(bare.toJSON(), (json{{"type", "t"}, {"message", "m"}}));
    PipeActionResult full{"t", "m", "vm_initialize", std::map<std::string, std::string>{{"k", "v"}}};
    EXPECT_EQ(PipeActionResult::fromJSON(full.toJSON()), full);
}

// A member that is present but of the wrong kind must throw, not be treated as absent. The kind of
// exception is left open, and the case name is printed to show which decode went through.
TEST(PipeActionRecords, MembersOfTheWrongKindFailTheDecode) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"no subcommand", [] { VMPipeAction::fromJSON(json{{"command", "vm"}}); }},
        {"memory -1", [] { UserVMOptions::fromJSON(json{{"memorySizeMB", -1}}); }},
        {"cpu as text", [] { UserVMOptions::fromJSON(json{{"cpu", "2"}}); }},
        {"options not an object", [] { VMPipeAction::fromJSON(json{{"command", "a"}, {"subcommand", "b"}, {"options", 1}}); }},
        {"response holds a number", [] { PipeActionResult::fromJSON(json{{"type", "t"}, {"message", "m"}, {"response", {{"a", 1}}}}); }},
        {"response not an object", [] { PipeActionResult::fromJSON(json{{"type", "t"}, {"message", "m"}, {"response", "x"}}); }},
        {"no message", [] { PipeActionResult::fromJSON(json{{"type", "t"}}); }},
        {"not an object", [] { PipeActionResult::fromJSON(json::array()); }},
    };
    for (const auto& [name, decode] : cases) EXPECT_ANY_THROW(decode()) << name;
    // The counterpart to "memory -1" above: a negative cpu decodes, so range checks on it cannot
    // be left to the decoder.
    EXPECT_EQ(UserVMOptions::fromJSON(json{{"cpu", -1}}).cpu, -1);
}

// These strings are what the guest receives, so they are compared byte for byte, member order
// included. An absent mount list drops the data member.
TEST(GuestMessages, WireForms) {
    EXPECT_EQ((Contracts::VMToolsStandardMessage{"vm_repartition", {{"diskSizeGB", "80"}}}.encode()),
              R"({"action":"vm_repartition","data":{"diskSizeGB":"80"}})");
    EXPECT_EQ((Contracts::VMClipboardInitMessage{"clipboard_init", true}.encode()), R"({"action":"clipboard_init","data":true})");
    EXPECT_EQ((Contracts::VMToolsMountsMessage{"vm_initialize", std::nullopt}.encode()), R"({"action":"vm_initialize"})");
    Contracts::VMToolsMountsMessage mounts{"vm_initialize", std::vector<Mount>{Mount("/a", "b", "shared_tag0")}};
    EXPECT_EQ(mounts.encode(), R"({"action":"vm_initialize","data":[{"dest":"b","src":"/a","tag":"shared_tag0"}]})");
    EXPECT_EQ(Contracts::VMToolsMountsMessage::fromJSON(json::parse(mounts.encode())), mounts);
    // The data values must be text: the number 1 is refused, not converted, which is why the disk
    // size above is "80" in quotes.
    EXPECT_ANY_THROW(Contracts::VMToolsStandardMessage::fromJSON(json{{"action", "a"}, {"data", {{"n", 1}}}}));
    // Here data is required, so a message without it throws instead of reading as false.
    EXPECT_ANY_THROW(Contracts::VMClipboardInitMessage::fromJSON(json{{"action", "a"}}));
}

}  // namespace
}  // namespace tesk
