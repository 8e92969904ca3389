// Merging user overrides into a bundle, and a new machine from an image.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support/EngineLayout.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/VMPropertiesHandler.hpp"
#include "TeskEngineCore/VM/VMUtilError.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"
#include "VMTestSupport.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vmtest::fixture;
using vmtest::readText;
using vmtest::writeText;

// Drives the two entry points of VMPropertiesHandler against directories the tests fill from
// fixture files, then compares the returned pair of configuration and metadata.
// interpolateUserProps looks up an existing bundle by name and lays the user's overrides over its
// stored settings. createVMConfiguration starts from an image directory instead and must give a
// machine with its own name and identity. Files have to be in place before either call, and a test
// that needs other stored settings writes the bundle again.
class PropertiesHandlerTest : public vmtest::VMTest {
protected:
    // The fixture bundle with a different stored byte count and the given
    // restore image.
    fs::path bundle(const std::string& restoreImage = "default") {
        // A byte count of 1 contradicts the stored MB count, so a later check for the right size
        // can pass only if the merge recomputes it.
        json doc = json::parse(readText(fixture("config.json")));
        doc["memorySize"] = 1;
        doc["restoreImage"] = restoreImage;
        return vmtest::makeBundle("vm1", doc.dump(), readText(fixture("metadata.json")));
    }
};

TEST_F(PropertiesHandlerTest, EmptyOverridesKeepStoredSettings) {
    fs::path dir = bundle("/images/r.ipsw");
    // Only a.aimg is expected among the attached disks. The suffix match is case-sensitive, which
    // leaves out b.AIMG, and c.img has another suffix.
    writeText(dir / "a.aimg", "");
    writeText(dir / "b.AIMG", "");
    writeText(dir / "c.img", "");
    const std::string before = readText(dir / "config.json");

    UserVMProperties user;
    // The one field that is set, to show that user disks are added to those found in the bundle
    // and do not replace them.
    user.attachedDisks = std::vector<fs::path>{"/disks/x.aimg"};
    auto [config, metadata] = VMPropertiesHandler::interpolateUserProps(test::engineLayout(), "vm1", user);
    EXPECT_EQ(config.name, "vm1");
    EXPECT_EQ(config.cpu, 4);
    // 8192 MB times 1048576 is 8589934592 bytes, not the 1 that bundle() stored.
    EXPECT_EQ(config.memorySize, 8192ull << 20);  // recomputed from the MB count
    EXPECT_TRUE(config.dynamicResolution);
    ASSERT_TRUE(config.restoreImageURL);
    EXPECT_EQ(*config.restoreImageURL, fs::path("/images/r.ipsw"));
    // Order matters in this comparison: the bundle's own disk comes first, the user's after it.
    EXPECT_EQ(config.attachedDisks, (std::vector<fs::path>{dir / "a.aimg", "/disks/x.aimg"}));
    EXPECT_EQ(metadata, ImageMetadata::read(fixture("metadata.json")));
    EXPECT_EQ(readText(dir / "config.json"), before);  // nothing written
}

TEST_F(PropertiesHandlerTest, OverrideRules) {
    // Each row is one set of overrides with a check of the merged configuration; the metadata half
    // of the result is not looked at.
    struct Case {
        const char* what;
        UserVMProperties user;
        std::function<void(const VMRuntimeConfiguration&)> check;
    };
    // Builds overrides from a fresh object, so that a row differs from "nothing asked" only in the
    // fields its lambda sets.
    auto with = [](auto set) {
        UserVMProperties u;
        set(u);
        return u;
    };
    // The two MAC rows belong together: text that does not parse leaves the stored address in
    // place, while a valid address replaces it and comes back in lower case.
    const std::vector<Case> cases = {
        {"width alone turns dynamic resolution off", with([](auto& u) { u.displayWidth = 800; }),
         [](const auto& c) {
             EXPECT_EQ(c.displayWidth, 800);
             // The height was not overridden and keeps its stored value, even though the width
             // changed.
             EXPECT_EQ(c.displayHeight, 1440);
             EXPECT_FALSE(c.dynamicResolution);
         }},
        {"width with dynamic resolution keeps it", with([](auto& u) {
             u.displayWidth = 800;
             // An explicit request wins over the rule of the row above, where a width alone
             // switches the setting off.
             u.dynamicResolution = true;
         }),
         [](const auto& c) { EXPECT_TRUE(c.dynamicResolution); }},
        {"memory", with([](auto& u) { u.memory = 8192; }),
         [](const auto& c) {
             EXPECT_EQ(c.memorySizeMB, 8192u);
             // The byte count follows the MB count: 8192 * 1048576 = 8589934592.
             EXPECT_EQ(c.memorySize, 8589934592u);
         }},
        {"unparsable MAC is ignored", with([](auto& u) { u.macAddress = "zz:zz"; }),
         [](const auto& c) { EXPECT_EQ(c.macAddress.string(), "6e:2a:10:0b:c4:ff"); }},
        {"MAC", with([](auto& u) { u.macAddress = "02:00:00:00:00:AA"; }),
         [](const auto& c) { EXPECT_EQ(c.macAddress.string(), "02:00:00:00:00:aa"); }},
        {"latest has no file", with([](auto& u) { u.restoreImage = "latest"; }),
         [](const auto& c) {
             EXPECT_EQ(c.restoreImage, "latest");
             // "latest" is kept as a word and not turned into a path, so the file must stay unset.
             EXPECT_FALSE(c.restoreImageURL);
         }},
        {"a path becomes the file", with([](auto& u) { u.restoreImage = "/tmp/a.ipsw"; }),
         [](const auto& c) { EXPECT_EQ(c.restoreImageURL, fs::path("/tmp/a.ipsw")); }},
        {"empty mounts replace the stored list", with([](auto& u) { u.mounts = std::vector<Mount>{}; }),
         [](const auto& c) { EXPECT_TRUE(c.mounts.empty()); }},
        {"run settings", with([](auto& u) {
             u.recovery = true;
             u.disableGraphicalConsole = true;
             u.vncPort = 5900;
             u.netInterface = "en1";
             // A size override is taken for an existing machine, unlike in NewMachineFromImage,
             // where the image's size wins.
             u.diskSizeGB = 90;
             u.metadata = "bWV0YQ==";
             u.cpu = 6;
         }),
         [](const auto& c) {
             EXPECT_TRUE(c.recovery);
             EXPECT_TRUE(c.disableGraphicalConsole);
             EXPECT_EQ(c.vncPort, 5900);
             EXPECT_EQ(c.netInterface, "en1");
             EXPECT_EQ(c.diskSizeGB, 90u);
             EXPECT_EQ(c.vmMetadata, "bWV0YQ==");
             EXPECT_EQ(c.cpu, 6);
             // The UID belongs to the stored machine and survives whatever else is overridden.
             EXPECT_EQ(c.UID, "5C1F2A9E-3B7D-4E21-9A0B-7D2F6C8E1A44");
         }},
    };
    // One bundle serves all rows because merging does not write config.json; no row sees the
    // overrides of an earlier one.
    bundle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(VMPropertiesHandler::interpolateUserProps(test::engineLayout(), "vm1", c.user).first);
    }

    // "latest" stored, a path given: the path wins.
    bundle("latest");
    UserVMProperties path;
    path.restoreImage = "/tmp/a.ipsw";
    EXPECT_EQ(VMPropertiesHandler::interpolateUserProps(test::engineLayout(), "vm1", path).first.restoreImageURL, fs::path("/tmp/a.ipsw"));
}

TEST_F(PropertiesHandlerTest, MissingIdentityIsToleratedMissingConfigIsNot) {
    fs::path dir = bundle();
    // A bundle without its metadata still gives a configuration; both identity fields just come
    // back empty.
    fs::remove(dir / "metadata.json");
    auto [config, metadata] = VMPropertiesHandler::interpolateUserProps(test::engineLayout(), "vm1", {});
    EXPECT_TRUE(metadata.hardwareModel.empty());
    EXPECT_TRUE(metadata.machineIdentifier.empty());
    // Unreadable content is tolerated in the same way as a missing file.
    writeText(dir / "metadata.json", "garbage");
    EXPECT_NO_THROW(VMPropertiesHandler::interpolateUserProps(test::engineLayout(), "vm1", {}));

    // The error types differ on purpose: an unknown name ends as a failed file access, a name that
    // climbs out of the data directory as a refused name.
    EXPECT_THROW(VMPropertiesHandler::interpolateUserProps(test::engineLayout(), "nobody", {}), std::system_error);
    EXPECT_THROW(VMPropertiesHandler::interpolateUserProps(test::engineLayout(), "../vm1", {}), VMUtilError);
    UserVMProperties huge;
    // 2^44 MB times 2^20 is 2^64 bytes, one more than 64 bits can hold. It must be refused, since
    // a wrapped product would be 0.
    huge.memory = 1ull << 44;
    EXPECT_THROW(VMPropertiesHandler::interpolateUserProps(test::engineLayout(), "vm1", huge), VirtualMachineValidationError);
}

TEST_F(PropertiesHandlerTest, NewMachineFromImage) {
    fs::path image = vmtest::dataDir() / "image";
    fs::create_directories(image);
    writeText(image / "config.json", readText(fixture("image-config.json")));

    // An image without metadata.json cannot make a machine.
    EXPECT_THROW(VMPropertiesHandler::createVMConfiguration(test::engineLayout(), "new1", image, {}), std::system_error);
    writeText(image / "metadata.json", readText(fixture("metadata.json")));

    UserVMProperties user;
    // The three overrides meet three different fates: the disk size is ignored, the DPI is
    // applied, and the bad MAC address gives way to a generated one.
    user.diskSizeGB = 500;
    user.displayDPI = 200;
    user.macAddress = "bad";
    auto [config, metadata] = VMPropertiesHandler::createVMConfiguration(test::engineLayout(), "new1", image, user);
    EXPECT_EQ(config.name, "new1");
    EXPECT_EQ(config.vmDataDirURL, vmtest::dataDir() / "new1");
    EXPECT_NE(config.UID, "1A2B3C4D-5E6F-4A0B-9C1D-2E3F4A5B6C7D");
    EXPECT_TRUE(config.installed);
    EXPECT_EQ(config.diskSizeGB, 80u);  // the image's size, whatever is asked
    EXPECT_EQ(config.cpu, 6);
    // Memory was not overridden, so this is the image's count: 16384 * 1048576 = 17179869184
    // bytes.
    EXPECT_EQ(config.memorySize, 16384ull << 20);
    EXPECT_EQ(config.displayHeight, 1200);
    EXPECT_EQ(config.displayDPI, 200);
    EXPECT_FALSE(config.dynamicResolution);
    // In a merge a bad address falls back to the stored one. A new machine has none to fall back
    // to, so a locally administered address is generated.
    EXPECT_TRUE(config.macAddress.isLocallyAdministeredAddress());
    EXPECT_EQ(config.restoreImage, "default");
    // "default" gets no special treatment here: it is taken as a relative path and resolved
    // against the current directory.
    EXPECT_EQ(config.restoreImageURL, fs::absolute("default"));
    // The hardware model and machine identifier are returned exactly as the image holds them.
    EXPECT_EQ(metadata, ImageMetadata::read(fixture("metadata.json")));

    EXPECT_THROW(VMPropertiesHandler::createVMConfiguration(test::engineLayout(), "../image", image, {}), VMUtilError);

    UserVMProperties latest;
    latest.restoreImage = "latest";
    EXPECT_FALSE(VMPropertiesHandler::createVMConfiguration(test::engineLayout(), "new1", image, latest).first.restoreImageURL);
}

// An empty restore image names no file: stored, it leaves the file unset;
// asked for, it counts as not asked for.
TEST_F(PropertiesHandlerTest, EmptyRestoreImageIsNoRestoreImage) {
    UserVMProperties empty;
    empty.restoreImage = "";
    UserVMProperties path;
    path.restoreImage = "/tmp/a.ipsw";
    // user is a reference, so empty and path must outlive the table. The temporaries made from {}
    // live as long as the array, because brace initialisation of an aggregate extends them.
    struct Case {
        const char* stored;
        const UserVMProperties& user;
        std::string restoreImage;
        std::optional<fs::path> restoreImageURL;
    };
    // Read a row as stored, asked, then expected. With "/images/r.ipsw" stored and "" asked, the
    // stored path remains; with "" stored and a path asked, the path is used.
    const Case cases[] = {
        {"", {}, "", std::nullopt},
        {"", empty, "", std::nullopt},
        {"", path, "/tmp/a.ipsw", fs::path("/tmp/a.ipsw")},
        {"/images/r.ipsw", empty, "/images/r.ipsw", fs::path("/images/r.ipsw")},
        {"latest", empty, "latest", std::nullopt},
    };
    for (const auto& c : cases) {
        // The "-" tells a row that asks for nothing from one that asks for an empty string.
        SCOPED_TRACE(std::string("stored '") + c.stored + "', asked '" + c.user.restoreImage.value_or("-") + "'");
        // Rewrites vm1 for each row, since the stored value is part of what varies.
        bundle(c.stored);
        auto config = VMPropertiesHandler::interpolateUserProps(test::engineLayout(), "vm1", c.user).first;
        EXPECT_EQ(config.restoreImage, c.restoreImage);
        EXPECT_EQ(config.restoreImageURL, c.restoreImageURL);
    }

    fs::path image = vmtest::dataDir() / "image";
    fs::create_directories(image);
    writeText(image / "config.json", readText(fixture("image-config.json")));
    writeText(image / "metadata.json", readText(fixture("metadata.json")));
    // The same rule for a new machine: an empty request leaves the image's own "default" in force.
    auto created = VMPropertiesHandler::createVMConfiguration(test::engineLayout(), "new1", image, empty).first;
    EXPECT_EQ(created.restoreImage, "default");
    EXPECT_EQ(created.restoreImageURL, fs::absolute("default"));
}

}  // namespace
}  // namespace tesk
