// The bundle's JSON records: golden files, strict reading, defaults.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Virtualization/VZMachineIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/Mount.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/VMDetails.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"
#include "VMTestSupport.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vmtest::fixture;
using vmtest::readText;
using vmtest::writeText;

// Checks how the JSON records of a bundle are read, written and refused: machine and image
// configurations, the older combined record, metadata and details. Most tests start from a fixture
// file or a default object, change one thing, and compare fields, encoded text or the kind of
// error. Three error families are kept apart throughout: DecodingError for malformed JSON content,
// VirtualMachineError for values such as a bad MAC address, and std::system_error for files that
// cannot be read. Later tests cover the small helpers the records rely on, such as base64, mount
// parsing and message texts.
class RecordsTest : public vmtest::VMTest {};

TEST_F(RecordsTest, GoldenFilesRoundTripByteForByte) {
    const std::string config = readText(fixture("config.json"));
    fs::path dir = vmtest::makeFixtureBundle("golden");
    auto read = VMRuntimeConfiguration::read(dir / "config.json");
    // The old content is longer than the record, so a save that did not truncate would leave a
    // tail behind and fail the comparison.
    writeText(dir / "config.json", "stale content that is much longer than the record itself............................"
                                   "...................................................................................");
    // The record was read before the file was overwritten; save() writes what is in memory back to
    // the place it was read from.
    read.save();
    EXPECT_EQ(readText(dir / "config.json"), config);

    const std::string metadata = readText(fixture("metadata.json"));
    ImageMetadata::read(fixture("metadata.json")).save(dir / "metadata.json");
    EXPECT_EQ(readText(dir / "metadata.json"), metadata);
    // rfind with position 0 is a prefix test: the hardware model must be the first key, with no
    // white space before it.
    EXPECT_EQ(metadata.rfind("{\"hardwareModel\"", 0), 0u);

    // One older record type reads both machine and image files. Comparing the encoded text
    // directly also pins key order and number format.
    EXPECT_EQ(VMProperties::readVMProperties(fixture("legacy-machine-config.json")).encoded(),
              readText(fixture("legacy-machine-config.json")));
    EXPECT_EQ(VMProperties::readVMProperties(fixture("legacy-image-config.json")).encoded(),
              readText(fixture("legacy-image-config.json")));
    EXPECT_EQ(ImageConfiguration::read(fixture("image-config.json")).encoded(), readText(fixture("image-config.json")));
}

TEST_F(RecordsTest, ConfigurationReadTakesNameAndDirectoryFromLocation) {
    fs::path dir = vmtest::makeFixtureBundle("alpha");
    auto c = VMRuntimeConfiguration::read(dir / "config.json");
    // The name is not a key of the file: it comes from the directory that holds config.json, so
    // renaming the directory renames the machine.
    EXPECT_EQ(c.name, "alpha");
    EXPECT_EQ(c.vmDataDirURL, dir);
    EXPECT_EQ(c.UID, "5C1F2A9E-3B7D-4E21-9A0B-7D2F6C8E1A44");
    // Stops the test here on a wrong count, because the next line indexes the second element.
    ASSERT_EQ(c.mounts.size(), 2u);
    EXPECT_EQ(c.mounts[1], Mount("/srv/src", "/Volumes/src", "share1"));
    // Per-run settings are never stored and read at their defaults.
    EXPECT_FALSE(c.recovery);
    EXPECT_FALSE(c.disableGraphicalConsole);
    EXPECT_FALSE(c.vncPort);
    EXPECT_FALSE(c.netInterface);
    // The restore image text is stored, but reading alone does not derive a file from it;
    // VMPropertiesHandler does that when it merges.
    EXPECT_FALSE(c.restoreImageURL);
    EXPECT_TRUE(c.attachedDisks.empty());
}

// Parses anew on every call, so a test may erase or change keys without affecting the next case.
json fixtureConfig() { return json::parse(readText(fixture("config.json"))); }

TEST_F(RecordsTest, ConfigurationEveryRequiredKeyMustBePresent) {
    // vmMetadata is left out of this list because it is the one stored key that may be absent.
    for (const char* key : {"UID", "installed", "diskSizeGB", "cpu", "memorySizeMB", "memorySize", "restoreImage",
                            "displayWidth", "displayHeight", "displayDPI", "dynamicResolution", "mounts", "macAddress"}) {
        json doc = fixtureConfig();
        doc.erase(key);
        try {
            VMRuntimeConfiguration::fromJSON(doc);
            ADD_FAILURE() << "read without " << key;
        } catch (const coding::DecodingError& e) {
            EXPECT_EQ(e.kind(), coding::DecodingError::Kind::keyNotFound) << key;
            // The error must name the missing key itself, not just report that something was
            // missing.
            EXPECT_EQ(e.key(), key);
        } catch (const VirtualMachineError&) {
            // Matters for macAddress above all: a missing key must not be reported as an invalid
            // address, which is a VirtualMachineError.
            ADD_FAILURE() << "wrong error for " << key;
        }
    }
}

TEST_F(RecordsTest, ConfigurationWrongTypesAndRangesFail) {
    struct Case {
        const char* key;
        json value;
    };
    // Conversions are not lenient: 1 is no boolean, "40" is no number and a fraction is no
    // integer. The large cpu value is 2^63, one past the signed 64-bit maximum. An explicit null
    // is refused for restoreImage, and a mount needs its dest as well as its src.
    const std::vector<Case> cases = {
        {"diskSizeGB", -1},       {"diskSizeGB", 1.5},      {"diskSizeGB", "40"},  {"memorySizeMB", -4096},
        {"memorySize", 4.25},     {"cpu", 2.5},             {"cpu", "2"},          {"cpu", 9223372036854775808ull},
        {"displayWidth", true},   {"installed", 1},         {"UID", 7},            {"dynamicResolution", "false"},
        {"mounts", json::object()}, {"mounts", json::array({{{"src", "/a"}}})}, {"restoreImage", nullptr},
        {"vmMetadata", 3},
    };
    for (const auto& c : cases) {
        json doc = fixtureConfig();
        doc[c.key] = c.value;
        EXPECT_THROW(VMRuntimeConfiguration::fromJSON(doc), coding::DecodingError) << c.key << "=" << c.value.dump();
    }
    // All of these are strings, so the JSON type is right and only the content fails: five groups,
    // non-hex digits, dashes for colons, and nothing at all. That is why a VirtualMachineError is
    // expected here, not a DecodingError.
    for (const char* mac : {"6e:2a:10:0b:c4", "zz:2a:10:0b:c4:ff", "6e-2a-10-0b-c4-ff", ""}) {
        json doc = fixtureConfig();
        doc["macAddress"] = mac;
        try {
            VMRuntimeConfiguration::fromJSON(doc);
            ADD_FAILURE() << mac;
        } catch (const VirtualMachineError& e) {
            EXPECT_EQ(e.errorMessage(), "Invalid MAC address");
        }
    }
}

TEST_F(RecordsTest, ConfigurationToleratesWhatItDoesNotNeed) {
    fs::path dir = vmtest::dataDir() / "tolerant";
    fs::create_directories(dir);
    json doc = fixtureConfig();
    doc.erase("vmMetadata");
    doc["extra"] = "dropped";
    doc["memorySize"] = 12345;  // not memorySizeMB * 2^20: kept as stored
    doc["macAddress"] = "6E:2A:10:0B:C4:FF";
    // A float is accepted when it has no fractional part; 2.5 is refused in the test above.
    doc["cpu"] = 4.0;  // a whole number written as a float
    writeText(dir / "config.json", doc.dump());
    auto c = VMRuntimeConfiguration::read(dir / "config.json");
    EXPECT_FALSE(c.vmMetadata);
    // Reading trusts the stored byte count even when it contradicts the MB count. Recomputing is
    // left to the merge in VMPropertiesHandler.
    EXPECT_EQ(c.memorySize, 12345u);
    c.save();
    json back = json::parse(readText(dir / "config.json"));
    // Absent metadata is written back as an explicit null, so the key appears in the file after
    // the first save.
    EXPECT_TRUE(back["vmMetadata"].is_null());
    EXPECT_FALSE(back.contains("extra"));
    // The thirteen required keys plus vmMetadata; the unknown "extra" is gone.
    EXPECT_EQ(back.size(), 14u);
    EXPECT_EQ(back["memorySize"], 12345);
    // Addresses are normalised to lower case on reading, so a save can change the text of the file
    // without changing its meaning.
    EXPECT_EQ(back["macAddress"], "6e:2a:10:0b:c4:ff");

    // An explicit null and an absent key both read as no metadata.
    doc["vmMetadata"] = nullptr;
    EXPECT_FALSE(VMRuntimeConfiguration::fromJSON(doc).vmMetadata);
}

TEST_F(RecordsTest, SaveKeepsTheInodeOfConfig) {
    fs::path dir = vmtest::makeFixtureBundle("inode");
    struct stat before {}, after {};
    // The inode is taken before the save. Writing a new file and renaming it over the old one
    // would change it, and a descriptor already open on config.json would then refer to the
    // replaced file.
    ASSERT_EQ(::stat((dir / "config.json").c_str(), &before), 0);
    auto c = VMRuntimeConfiguration::read(dir / "config.json");
    c.cpu = 3;
    c.save();
    ASSERT_EQ(::stat((dir / "config.json").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // Reading the value back shows that the unchanged inode does not come from a save that did
    // nothing.
    EXPECT_EQ(VMRuntimeConfiguration::read(dir / "config.json").cpu, 3);
}

TEST_F(RecordsTest, NewConfigurationsHaveDefaultsAndFreshIdentity) {
    // Both have the same name, so the differences checked below come from generated values and the
    // explicit directory.
    VMRuntimeConfiguration a("m1"), b("m1", fs::path("/elsewhere/m1"));
    EXPECT_EQ(a.vmDataDirURL, vmtest::dataDir() / "m1");
    // A given directory is used as it stands; the name is not appended to it.
    EXPECT_EQ(b.vmDataDirURL, fs::path("/elsewhere/m1"));
    EXPECT_NE(a.UID, b.UID);
    // The UID has the textual UUID form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(a.UID.size(), 36u);
    // Letters must be upper case, so no lower-case hex digit may occur.
    EXPECT_EQ(a.UID.find_first_of("abcdef"), std::string::npos);
    EXPECT_NE(a.macAddress, b.macAddress);
    EXPECT_TRUE(a.macAddress.isLocallyAdministeredAddress());
    EXPECT_EQ(a.cpu, 2);
    // The default of 4 GiB, 4 * 2^30 bytes.
    EXPECT_EQ(a.memorySize, 4294967296u);
    EXPECT_EQ(a.diskSizeGB, 40u);
    EXPECT_EQ(a.restoreImage, "default");
    EXPECT_EQ(a.configURL(), vmtest::dataDir() / "m1" / "config.json");
    EXPECT_EQ(a.diskAuxURL(), vmtest::dataDir() / "m1" / "disk-aux.img");
}

// The entry's data directory, once given, is where records without a
// directory of their own point, the placeholders included.
TEST_F(RecordsTest, RecordsWithoutADirectoryFollowTheEntrysDataDirectory) {
    // The fallback directory is shared static state, so its value is kept here and put back below;
    // later tests would otherwise build their paths under /given/data.
    const fs::path before = MachineSettings::fallbackDataDirURL();
    EXPECT_EQ(before, vmtest::dataDir());
    MachineSettings::setFallbackDataDirURL("/given/data");
    const VMRuntimeConfiguration placed("m1");
    const ImageConfiguration image;
    // Restored before the checks. The two objects still point to /given/data, which shows that the
    // directory is settled at construction and does not follow later changes.
    MachineSettings::setFallbackDataDirURL(before);
    EXPECT_EQ(placed.vmDataDirURL, fs::path("/given/data/m1"));
    EXPECT_EQ(image.vmDataDirURL, fs::path("/given/data/default-vm"));
    EXPECT_EQ(ImageConfiguration().vmDataDirURL, vmtest::dataDir() / "default-vm");
}

// Fixes every argument except the memory and the MAC address, the two inputs whose refusal is
// tested below. Passing no address asks for a generated one.
VMRuntimeConfiguration fullInit(uint64_t memoryMB, std::optional<std::string> mac) {
    return VMRuntimeConfiguration("m2", 50, 3, memoryMB, "latest", std::nullopt, std::nullopt, true, 800, 600, 72, false,
                                  false, {}, std::move(mac), uint16_t(5901), std::string("en0"));
}

TEST_F(RecordsTest, FullInitialiserComputesBytesAndRefusesBadInput) {
    auto c = fullInit(8192, std::string("AA:BB:CC:DD:EE:0F"));
    // 8192 MB * 1048576 = 8589934592 bytes, computed by the constructor, which is given only the
    // MB count.
    EXPECT_EQ(c.memorySize, 8589934592u);
    EXPECT_EQ(c.macAddress.string(), "aa:bb:cc:dd:ee:0f");
    EXPECT_EQ(c.vmDataDirURL, vmtest::dataDir() / "m2");
    EXPECT_EQ(c.vncPort, 5901);
    EXPECT_FALSE(c.installed);
    EXPECT_TRUE(fullInit(4096, std::nullopt).macAddress.isLocallyAdministeredAddress());

    try {
        // The constructor throws on a bad address, whereas a merge of user overrides ignores it.
        fullInit(4096, std::string("zz:zz"));
        ADD_FAILURE();
    } catch (const VirtualMachineError& e) {
        EXPECT_EQ(e.kind(), VirtualMachineError::Kind::invalidMACAddress);
    }
    // The memory refusal comes before the MAC address is looked at.
    EXPECT_THROW(fullInit(1ull << 44, std::string("zz")), VirtualMachineValidationError);
    // The largest count that fits: (2^44 - 1) * 2^20 = 2^64 - 2^20 bytes. One MB more reaches 2^64
    // and is refused above.
    EXPECT_NO_THROW(fullInit((1ull << 44) - 1, std::nullopt));
}

TEST_F(RecordsTest, IdentityFileIsStrict) {
    ImageMetadata empty;
    fs::path file = vmtest::dataDir() / "metadata.json";
    empty.save(file);
    // Empty identity fields are written as empty strings and not left out, so the strict reader
    // accepts the result.
    EXPECT_EQ(readText(file), R"({"hardwareModel":"","machineIdentifier":""})");
    EXPECT_EQ(ImageMetadata::read(file), empty);

    // Bad base64 comes in three forms: foreign characters, missing padding ("AAA") and padding in
    // the middle ("AA=A"). The rest lack a key, have a wrong type, have an array for a root, or
    // break off. Even the syntax error must surface as a DecodingError.
    for (const char* text : {R"({"hardwareModel":"AAAA","machineIdentifier":"not base64!"})",
                             R"({"hardwareModel":"AAAA","machineIdentifier":"AAA"})",
                             R"({"hardwareModel":"AAAA"})", R"({"hardwareModel":"AAAA","machineIdentifier":5})",
                             R"({"hardwareModel":"AA=A","machineIdentifier":""})", "[]", "{"}) {
        writeText(file, text);
        EXPECT_THROW(ImageMetadata::read(file), coding::DecodingError) << text;
    }
    // An absent file is a system error, so callers can tell "not there" from "there but
    // malformed".
    EXPECT_THROW(ImageMetadata::read(vmtest::dataDir() / "absent.json"), std::system_error);
}

TEST_F(RecordsTest, Base64MatchesTheStandardAlphabet) {
    // The texts cover all three padding lengths. The last one reaches the two symbols that differ
    // in the URL variant: fb ff splits into 62, 63 and 60, which gives "+/8=".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
    for (const auto& [raw, text] : cases) {
        std::vector<uint8_t> bytes(raw.begin(), raw.end());
        EXPECT_EQ(coding::base64Encode(bytes), text);
        EXPECT_EQ(coding::base64Decode(text), bytes);
    }
}

TEST_F(RecordsTest, ImageConfigurationReadAndWrite) {
    // A machine's config.json also reads as an image configuration.
    auto fromMachine = ImageConfiguration::read(fixture("config.json"));
    // The mounts and MAC address in a machine's file are no obstacle; keys this record does not
    // use are skipped.
    EXPECT_EQ(fromMachine.cpu, 4);
    EXPECT_FALSE(fromMachine.version);
    // Unlike a machine configuration, an image configuration does not take its directory from the
    // file it was read from; it stays at the placeholder.
    EXPECT_EQ(fromMachine.vmDataDirURL, vmtest::dataDir() / "default-vm");
    // An unset version is left out altogether, while a machine's unset vmMetadata is written as
    // null.
    EXPECT_EQ(json::parse(fromMachine.encoded()).count("version"), 0u);
    EXPECT_EQ(json::parse(fromMachine.encoded()).count("macAddress"), 0u);

    json doc = json::parse(readText(fixture("image-config.json")));
    doc["version"] = nullptr;
    EXPECT_FALSE(ImageConfiguration::fromJSON(doc).version);
    // Mounts and macAddress are missing from this list because an image need not have them.
    for (const char* key : {"UID", "installed", "diskSizeGB", "cpu", "memorySizeMB", "memorySize", "restoreImage",
                            "displayWidth", "displayHeight", "displayDPI", "dynamicResolution"}) {
        json d = json::parse(readText(fixture("image-config.json")));
        d.erase(key);
        EXPECT_THROW(ImageConfiguration::fromJSON(d), coding::DecodingError) << key;
        // Parsed again because the key was just erased, and the next check needs a document with
        // only one defect.
        d = json::parse(readText(fixture("image-config.json")));
        // One value that is wrong for every key in the list: not a string, not a boolean, and
        // neither whole nor positive.
        d[key] = -1.5;
        EXPECT_THROW(ImageConfiguration::fromJSON(d), coding::DecodingError) << key;
    }

    VMRuntimeConfiguration machine("m3");
    machine.cpu = 8;
    machine.memorySizeMB = 8192;
    machine.memorySize = 8589934592;
    ImageConfiguration copy(machine);
    // Converting a machine keeps its UID; only a default-constructed image configuration gets a
    // fresh one, as checked below.
    EXPECT_EQ(copy.UID, machine.UID);
    EXPECT_EQ(copy.cpu, 8);
    EXPECT_EQ(copy.memorySize, 8589934592u);
    EXPECT_NE(ImageConfiguration().UID, ImageConfiguration().UID);

    // save() writes to the placeholder directory until it is changed.
    fs::create_directories(vmtest::dataDir() / "default-vm");
    copy.save();
    EXPECT_EQ(readText(vmtest::dataDir() / "default-vm" / "config.json"), copy.encoded());
}

TEST_F(RecordsTest, LegacyRecordDefaultsAndOptionalKeys) {
    VMProperties p;
    json doc = json::parse(p.encoded());
    // The fourteen keys required by the next test plus mounts. An unset version is not written.
    EXPECT_EQ(doc.size(), 15u);
    EXPECT_EQ(doc["mounts"], json::array());
    EXPECT_EQ(doc["serialConsole"], true);
    EXPECT_EQ(p.name, "default-vm");
    EXPECT_EQ(p.vmPropertiesFileURL, vmtest::dataDir() / "default-vm" / "config.json");

    json legacy = json::parse(readText(fixture("legacy-machine-config.json")));
    // A null list reads as unset and then disappears on writing, whereas the default object has an
    // empty list and writes [].
    legacy["mounts"] = nullptr;
    legacy.erase("version");
    auto read = VMProperties::fromJSON(legacy);
    EXPECT_FALSE(read.mounts);
    EXPECT_EQ(json::parse(read.encoded()).count("mounts"), 0u);
    // The name is not stored in the record, so a document parsed without a location gets the
    // placeholder name.
    EXPECT_EQ(read.name, "default-vm");

    // Without the default-vm directory the write fails with its message.
    testing::internal::CaptureStdout();
    // A failed write is reported twice, as an exception to the caller and as a line on standard
    // output; capturing has to start before the call to see the line.
    EXPECT_ANY_THROW(VMProperties::writeVMProperties(p));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error writing VM Properties file for default-vm\n");
}

TEST_F(RecordsTest, LegacyRecordRequiredKeysAndTypes) {
    const json legacy = json::parse(readText(fixture("legacy-machine-config.json")));
    // Groups of values that must fail, shared by keys of the same type. Base64 fields refuse a
    // string with bad content as well as a number. Only the unsigned group contains a negative
    // value.
    const json text = json::array({5, true}), base64 = json::array({"no base64!", 5}), flag = json::array({1, "true"}),
               signedNumber = json::array({0.5, "1"}), unsignedNumber = json::array({-2, 0.5, "1"});
    const std::vector<std::pair<const char*, json>> keys = {
        {"UID", text},           {"hardwareModel", base64},      {"machineIdentifier", base64},
        {"installed", flag},     {"diskSizeGB", unsignedNumber}, {"cpuCount", signedNumber},
        {"memorySizeMB", unsignedNumber}, {"memorySize", unsignedNumber}, {"restoreImage", text},
        {"graphicalConsole", flag}, {"serialConsole", flag},    {"displayWidth", signedNumber},
        {"displayHeight", signedNumber}, {"displayDPI", signedNumber}};
    for (const auto& [key, badValues] : keys) {
        // Starts from the intact record for each key, so the failure can come only from the one
        // key removed.
        json missing = legacy;
        missing.erase(key);
        EXPECT_THROW(VMProperties::fromJSON(missing), coding::DecodingError) << key;
        for (const json& bad : badValues) {
            // A fresh copy for each bad value, for the same reason; the message then names the
            // exact key and value that were accepted.
            json wrong = legacy;
            wrong[key] = bad;
            EXPECT_THROW(VMProperties::fromJSON(wrong), coding::DecodingError) << key << "=" << bad.dump();
        }
    }
}

TEST_F(RecordsTest, PlatformIdentityRepresentations) {
    // Each default-constructed identifier is a new one, so two of them must differ.
    platform::VZMacMachineIdentifier a, b;
    EXPECT_NE(a.dataRepresentation(), b.dataRepresentation());
    // An identifier survives the trip through its bytes, which is what lets metadata.json carry
    // it.
    EXPECT_EQ(platform::VZMacMachineIdentifier::fromDataRepresentation(a.dataRepresentation()), a);
    platform::VZMacHardwareModel model(2);
    auto modelBytes = model.dataRepresentation();
    EXPECT_EQ(platform::VZMacHardwareModel::fromDataRepresentation(modelBytes), model);
    EXPECT_TRUE(model.isSupported());
    // A model that this platform layer does not support can still be constructed; support is a
    // separate question to ask.
    EXPECT_FALSE(platform::VZMacHardwareModel(99).isSupported());
    // Neither accepts the other's bytes, nor arbitrary ones.
    EXPECT_FALSE(platform::VZMacMachineIdentifier::fromDataRepresentation(modelBytes));
    EXPECT_FALSE(platform::VZMacHardwareModel::fromDataRepresentation(a.dataRepresentation()));
    // Empty bytes are no model, and that is what a default ImageMetadata holds.
    EXPECT_FALSE(platform::VZMacHardwareModel::fromDataRepresentation({}));
    // The fixture's identity is what this platform layer makes.
    auto fixtureIdentity = ImageMetadata::read(fixture("metadata.json"));
    EXPECT_TRUE(platform::VZMacHardwareModel::fromDataRepresentation(fixtureIdentity.hardwareModel));
    EXPECT_TRUE(platform::VZMacMachineIdentifier::fromDataRepresentation(fixtureIdentity.machineIdentifier));
    EXPECT_TRUE(platform::VZMacMachineIdentifier::fromDataRepresentation(ImageMetadata::newMachineIdentifier()));
}

TEST_F(RecordsTest, MountParse) {
    struct Case {
        std::string text;
        std::string src, dest;
    };
    // The text is split at colons and empty pieces are dropped: "a::b" gives "a", "" and "b", of
    // which two remain. Nothing else is altered, so "~" is not expanded, relative paths stay
    // relative and spaces are kept.
    const std::vector<Case> good = {{"/Users/a/src:/Volumes/dst", "/Users/a/src", "/Volumes/dst"},
                                    {"a::b", "a", "b"},
                                    {":a:b", "a", "b"},
                                    {"a:b:", "a", "b"},
                                    {"~/src:dst", "~/src", "dst"},
                                    {"rel/dir:x", "rel/dir", "x"},
                                    {" a : b ", " a ", " b "}};
    for (const auto& c : good) {
        auto mounts = Mount::parse({c.text});
        ASSERT_EQ(mounts.size(), 1u) << c.text;
        EXPECT_EQ(mounts[0], Mount(c.src, c.dest)) << c.text;
    }
    // Exactly two non-empty pieces must remain: "a:" leaves one, "::" none and "a:b:c" three. In
    // the last list a single bad entry fails the whole call, although "x:y" is valid.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"a"}, {"a:"}, {":a"}, {"a:b:c"}, {"::"}, {""}, {"x:y", "bad"}}) {
        try {
            Mount::parse(bad);
            ADD_FAILURE() << bad.back();
        } catch (const MountError& e) {
            EXPECT_STREQ(e.what(), "Invalid mount format. Use <src>:<dst>");
        }
    }
    // No arguments is not an error, just no mounts.
    EXPECT_TRUE(Mount::parse({}).empty());
    // An unset tag is left out of the JSON and not written as null.
    EXPECT_EQ(Mount("s", "d").toJSON().dump(), R"({"dest":"d","src":"s"})");
    EXPECT_EQ(Mount("s", "d", "t").toJSON().dump(), R"({"dest":"d","src":"s","tag":"t"})");
}

TEST_F(RecordsTest, ErrorMessagesAreExact) {
    using K = VirtualMachineError::Kind;
    // Texts are compared character by character, so any rewording has to be made here too.
    const std::vector<std::pair<K, std::string>> cases = {
        {K::unsupported, "There is no supported configuration for the restoration image on this host hardware."},
        {K::missingData, "VM is missing required configuration data or options."},
        {K::loadingRestoreImage, "error loading VM restore image"},
        {K::notInstalled, "VM is not installed and can not be started."},
        {K::notConfigured, "VM is not configured for this host hardware."},
        {K::priorInstallation, "VM has already been installed."},
        {K::activeInstallation, "VM installation is already in progress."},
        {K::invalidActionData, "Invalid VM action recieved"},
        {K::pipeFail, "Unable to create named pipe for IPC"},
        {K::alreadyRunning, "The VM is already running."},
        {K::stopFailed, "The VM could not be stopped"},
        {K::startFailed, "The VM could not be started"},
        {K::repartitionFailed, "The VM failed to repartition"},
        {K::missingRestoreImage, "Missing required restore image"},
        {K::invalidMACAddress, "Invalid MAC address"},
    };
    for (const auto& [kind, text] : cases) {
        VirtualMachineError e(kind);
        EXPECT_EQ(e.errorMessage(), text);
        // what() must carry the same text, for handlers that know only std::exception.
        EXPECT_STREQ(e.what(), text.c_str());
        // Two errors are equal when their kinds are equal.
        EXPECT_EQ(e, VirtualMachineError(kind));
    }

    using V = VirtualMachineValidationError::Kind;
    // Memory limits are passed in bytes and shown in GB: 2^31 / 2^30 = 2.
    EXPECT_EQ(VirtualMachineValidationError::message(V::memoryLessThanMinAllowedMemoryError, 1ull << 31),
              "The provided memory is less than the min allowed memory of 2 GB");
    // Fractions are cut off, not rounded: 3 * 2^29 bytes is 1.5 GB and shows as 1.
    EXPECT_EQ(VirtualMachineValidationError::message(V::memoryGreaterThanMaxAllowedMemoryError, 3ull << 29),
              "The provided memory is greater than the max allowed memory of 1 GB");
    // A cpu limit is a plain count and is printed without conversion.
    EXPECT_EQ(VirtualMachineValidationError::message(V::cpuGreaterThanMaxAllowedCPUError, 10),
              "The provided cpu is greater than the max allowed cpu of 10");
    EXPECT_EQ(VirtualMachineValidationError::message(V::cpuLessThanMinAllowedCPUError, 1),
              "The provided cpu is less than the min allowed cpu of 1");
    // No limit is passed here, so the test does not fix the number and only requires both
    // accessors to agree.
    VirtualMachineValidationError live(V::cpuLessThanMinAllowedCPUError);
    EXPECT_EQ(live.description(), live.errorMessage());
}

// The machine user writes every record of a bundle: one far beyond any real
// record (a sparse file of 3 GiB) fails its reader from its size, before it
// is read into memory, whichever reader meets it.
TEST_F(RecordsTest, EveryRecordReaderRefusesAnOversizedFile) {
    using Read = std::function<void(const fs::path& dir)>;
    struct Case {
        const char* what;
        const char* file;
        Read read;
    };
    // Both migration steps are listed beside the plain readers because they open config.json too
    // and must refuse it in the same way.
    const Case cases[] = {
        {"machine configuration", "config.json",
         [](const fs::path& dir) { (void)VMRuntimeConfiguration::read(dir / "config.json"); }},
        {"image configuration", "config.json",
         [](const fs::path& dir) { (void)ImageConfiguration::read(dir / "config.json"); }},
        {"older configuration", "config.json",
         [](const fs::path& dir) { (void)VMProperties::readVMProperties(dir / "config.json"); }},
        {"metadata", "metadata.json", [](const fs::path& dir) { (void)ImageMetadata::read(dir / "metadata.json"); }},
        {"machine conversion", "config.json",
         [](const fs::path& dir) { VMMigration::convertLegacyImageConfigToRuntimeConfig("huge", dir); }},
        {"image conversion", "config.json", [](const fs::path& dir) { VMMigration::splitImageConfiguration(dir); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new bundle for each row; the file to be enlarged differs, and every other file must be
        // intact.
        const fs::path dir = vmtest::makeFixtureBundle("huge");
        // Growing a file this way needs no data to be written, so the test stays quick where the
        // file system supports sparse files.
        fs::resize_file(dir / c.file, 3ull << 30);
        try {
            c.read(dir);
            ADD_FAILURE() << "read";
        } catch (const std::system_error& e) {
            // EFBIG shows that the size was the reason; a parse error over three GiB of zero bytes
            // would be another exception type.
            EXPECT_EQ(e.code().value(), EFBIG) << e.what();
            // The message must contain the full path, so that the offending file can be found.
            EXPECT_NE(std::string(e.what()).find((dir / c.file).string()), std::string::npos) << e.what();
        }
        fs::remove_all(dir);
    }
}

// The bound of a machine's record leaves room for the most metadata a
// machine may carry, even when every byte of it is escaped.
TEST_F(RecordsTest, AConfigurationWithTheMostMetadataIsRead) {
    const fs::path dir = vmtest::makeFixtureBundle("full");
    auto config = VMRuntimeConfiguration::read(dir / "config.json");
    config.vmMetadata = std::string(VMBundle::maxMetadataSize, '\x01');
    config.save();
    // Confirms that the file really reached the worst case. Without the escaping, the read below
    // would prove nothing about the bound.
    ASSERT_GT(fs::file_size(dir / "config.json"), 6 * VMBundle::maxMetadataSize);
    EXPECT_EQ(VMRuntimeConfiguration::read(dir / "config.json").vmMetadata, config.vmMetadata);
    VMMigration::convertLegacyImageConfigToRuntimeConfig("full", dir);  // current: left as it is
    // The conversion has to read the large file as well, so its size bound must leave the same
    // room, and the metadata must come through unchanged.
    EXPECT_EQ(VMRuntimeConfiguration::read(dir / "config.json").vmMetadata, config.vmMetadata);
}

TEST_F(RecordsTest, DetailsRecord) {
    VMRuntimeConfiguration c("m4");
    c.memorySizeMB = 4096;
    // A byte count that contradicts the MB count: the text "4096M" can then come only from
    // memorySizeMB.
    c.memorySize = 1;
    VMDetails d("m4", "stopped", c);
    EXPECT_EQ(d.memoryText(), "4096M");
    json j = d.toJSON();
    // Values that are not known stay in the record as null, so a consumer finds the same keys for
    // a stopped machine.
    EXPECT_TRUE(j["ip"].is_null());
    EXPECT_TRUE(j["metadata"].is_null());
    EXPECT_EQ(j["macAddress"], c.macAddress.string());
    EXPECT_EQ(j.size(), 10u);
    EXPECT_EQ(vmStatusFromText("running"), VMStatuses::running);
    // Status texts are matched case-sensitively, and an unknown one gives an empty result, not an
    // exception.
    EXPECT_FALSE(vmStatusFromText("Running"));
}

}  // namespace
}  // namespace tesk
