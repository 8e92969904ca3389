// The settings the machine, image and older records share: what each
// conversion carries over, and how each file form names and orders them.

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/MachineSettings.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "VMTestSupport.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vmtest::fixture;
using vmtest::readText;

class MachineSettingsTest : public vmtest::VMTest {};

// Every field away from its default, memorySize not derived from memorySizeMB.
MachineSettings unusualSettings() {
    MachineSettings s;
    s.UID = "7D0C9B8A-1E2F-4A3B-8C4D-5E6F7A8B9C0D";
    s.installed = true;
    s.diskSizeGB = 72;
    s.cpu = 5;
    s.memorySizeMB = 6144;
    // 6144 MB would be 6442450944 bytes. Storing 12345 instead lets a test tell a conversion that
    // copies memorySize from one that recomputes it.
    s.memorySize = 12345;
    s.restoreImage = "/images/restore.ipsw";
    s.displayWidth = 1366;
    s.displayHeight = 768;
    s.displayDPI = 120;
    s.dynamicResolution = true;
    return s;
}

// Settings are compared as JSON, so a mismatch prints them field by field. A field that
// encodeSettings leaves out is not compared.
json settingsJSON(const MachineSettings& s) {
    json o = json::object();
    s.encodeSettings(o);
    return o;
}

// Wraps the settings in the older form. The two identity fields need values because a reader of
// that form treats a missing one as an error; the bytes themselves are arbitrary.
VMProperties legacyRecord(const MachineSettings& s) {
    VMProperties legacy;
    legacy.settings() = s;
    legacy.hardwareModel = {1, 2};
    legacy.machineIdentifier = {3, 4};
    return legacy;
}

TEST_F(MachineSettingsTest, ConversionsCarryEverySharedSettingButTheirExceptions) {
    struct Case {
        const char* what;
        // Runs one conversion from start to end and returns just the shared settings of its
        // result.
        std::function<MachineSettings(const MachineSettings&)> convert;
        std::function<void(json&)> exceptions;  // applied to the input's settings
    };
    // Each row starts from the same input and names what its conversion is allowed to change. An
    // empty exceptions function means that the settings must come through untouched.
    const std::vector<Case> cases = {
        {"image from machine",
         [](const MachineSettings& s) {
             VMRuntimeConfiguration machine("m");
             machine.settings() = s;
             return MachineSettings(ImageConfiguration(machine));
         },
         [](json&) {}},
        {"machine from the older form",
         [](const MachineSettings& s) {
             fs::path dir = vmtest::makeBundle("old", legacyRecord(s).encoded());
             VMMigration::convertLegacyImageConfigToRuntimeConfig("old", dir);
             return MachineSettings(VMRuntimeConfiguration::read(dir / "config.json"));
         },
         [](json& j) {
             // The machine conversion works out the bytes again from memorySizeMB, giving
             // 6442450944 in place of 12345, and resets the restore image. The older form has no
             // place for dynamicResolution, so the true in the input comes back as false.
             j["memorySize"] = 6144ull << 20;
             j["restoreImage"] = "default";
             j["dynamicResolution"] = false;
         }},
        {"image from the older form",
         [](const MachineSettings& s) {
             // Unlike the machine conversion, this one copies memorySize and restoreImage as
             // stored, so 12345 must survive and dynamicResolution is the sole exception.
             fs::path dir = vmtest::makeBundle("img", legacyRecord(s).encoded());
             VMMigration::splitImageConfiguration(dir);
             return MachineSettings(ImageConfiguration::read(dir / "config.json"));
         },
         [](json& j) { j["dynamicResolution"] = false; }},
    };
    const MachineSettings input = unusualSettings();
    for (const auto& c : cases) {
        // Expected values are the input's own JSON with the row's exceptions applied, so a setting
        // added to both unusualSettings and encodeSettings is checked here without touching the
        // table.
        json expected = settingsJSON(input);
        c.exceptions(expected);
        EXPECT_EQ(settingsJSON(c.convert(input)), expected) << c.what;
    }
}

TEST_F(MachineSettingsTest, OlderFormSpellsTheCPUCountItsOwnWayAndHasNoDynamicResolution) {
    VMProperties legacy = legacyRecord(unusualSettings());
    json file = json::parse(legacy.encoded());
    EXPECT_EQ(file["cpuCount"], 5);
    EXPECT_EQ(file.count("cpu"), 0u);
    EXPECT_EQ(file.count("dynamicResolution"), 0u);

    // A current key in an older file is not read in place of the older one.
    file["cpu"] = 9;
    file["dynamicResolution"] = true;
    // The file now holds cpuCount 5 beside cpu 9, and a dynamicResolution of true. The reader must
    // take the 5 and leave dynamicResolution at false.
    VMProperties read = VMProperties::fromJSON(file);
    EXPECT_EQ(read.cpuCount(), 5);
    EXPECT_FALSE(read.dynamicResolution);
    // The file still holds cpu 9 at this point, so the error shows that there is no fallback to
    // the current key.
    file.erase("cpuCount");
    try {
        VMProperties::fromJSON(file);
        ADD_FAILURE() << "read without cpuCount";
    } catch (const coding::DecodingError& e) {
        EXPECT_EQ(e.key(), "cpuCount");
    }
}

TEST_F(MachineSettingsTest, TheFirstBadKeyInReadingOrderIsReported) {
    using Reader = std::function<void(const json&)>;
    // The readers drop their result, since these checks look at nothing but the error thrown.
    const Reader legacyReader = [](const json& j) { VMProperties::fromJSON(j); };
    const Reader machineReader = [](const json& j) { VMRuntimeConfiguration::fromJSON(j); };
    const Reader imageReader = [](const json& j) { ImageConfiguration::fromJSON(j); };
    struct Case {
        const char* fixtureName;
        Reader read;
        // With several keys gone at once, the one reported is the one read first. Their order in
        // this list has no effect: without installed and machineIdentifier the error names
        // machineIdentifier, so that key is read before installed.
        std::vector<const char*> removed;
        const char* reported;
    };
    const std::vector<Case> cases = {
        {"legacy-machine-config.json", legacyReader, {"installed", "machineIdentifier"}, "machineIdentifier"},
        {"legacy-machine-config.json", legacyReader, {"UID", "hardwareModel"}, "UID"},
        {"legacy-machine-config.json", legacyReader, {"displayWidth", "graphicalConsole"}, "graphicalConsole"},
        {"legacy-machine-config.json", legacyReader, {"serialConsole", "restoreImage"}, "restoreImage"},
        {"legacy-machine-config.json", legacyReader, {"displayDPI", "serialConsole"}, "serialConsole"},
        {"config.json", machineReader, {"dynamicResolution", "macAddress", "mounts"}, "dynamicResolution"},
        {"config.json", machineReader, {"memorySize", "displayWidth"}, "memorySize"},
        {"image-config.json", imageReader, {"dynamicResolution", "displayHeight"}, "displayHeight"},
    };
    for (const auto& c : cases) {
        // The fixture is parsed again for each row, so keys erased for one row are back for the
        // next.
        json doc = json::parse(readText(fixture(c.fixtureName)));
        for (const char* key : c.removed) doc.erase(key);
        try {
            c.read(doc);
            ADD_FAILURE() << c.fixtureName << " read without " << c.reported;
        } catch (const coding::DecodingError& e) {
            EXPECT_EQ(e.kind(), coding::DecodingError::Kind::keyNotFound) << c.reported;
            EXPECT_EQ(e.key(), c.reported) << c.fixtureName;
        }
    }
    // An array is valid JSON but has no keys. It must surface as a DecodingError, the type callers
    // catch, and not as the JSON library's own exception.
    for (const Reader& read : {legacyReader, machineReader, imageReader}) {
        EXPECT_THROW(read(json::array()), coding::DecodingError);
    }
}

}  // namespace
}  // namespace tesk
