// Conversion of bundles and image directories of the older form.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "VMTestSupport.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vmtest::fixture;
using vmtest::readText;
using vmtest::writeText;

class MigrationTest : public vmtest::VMTest {};

// Parses the fixture anew on each call, so a test may change its copy without affecting later
// ones.
json legacyMachine() { return json::parse(readText(fixture("legacy-machine-config.json"))); }

TEST_F(MigrationTest, MachineConversionWritesCurrentFiles) {
    fs::path dir = vmtest::makeBundle("old", readText(fixture("legacy-machine-config.json")));
    VMMigration::convertLegacyImageConfigToRuntimeConfig("old", dir);

    json config = json::parse(readText(dir / "config.json"));
    // The exact count catches keys of the older form that slip through, besides the ones checked
    // by name.
    EXPECT_EQ(config.size(), 14u);
    EXPECT_EQ(config["UID"], "0B7A4C3E-91D2-4F6A-8E5B-2C1D0E9F8A7B");
    EXPECT_EQ(config["cpu"], 3);
    EXPECT_EQ(config["memorySizeMB"], 6144);
    EXPECT_EQ(config["memorySize"], 6144ull << 20);  // recomputed, the stored 1 is dropped
    EXPECT_EQ(config["restoreImage"], "default");     // reset
    EXPECT_EQ(config["dynamicResolution"], false);
    EXPECT_TRUE(config["vmMetadata"].is_null());
    EXPECT_EQ(config["mounts"], legacyMachine()["mounts"]);
    // A machine loses the version key, whereas the image conversion keeps it.
    EXPECT_EQ(config.count("version"), 0u);

    auto metadata = ImageMetadata::read(dir / "metadata.json");
    auto legacy = legacyMachine();
    // The identity moves out of the settings into metadata.json. The reader returns raw bytes, so
    // they are encoded again to compare with the older file's base64 text.
    EXPECT_EQ(coding::base64Encode(metadata.hardwareModel), legacy["hardwareModel"]);
    EXPECT_EQ(coding::base64Encode(metadata.machineIdentifier), legacy["machineIdentifier"]);

    // A second run does nothing.
    const std::string configBytes = readText(dir / "config.json");
    const std::string metadataBytes = readText(dir / "metadata.json");
    // The file is now in the current form and must be recognised as such. Comparing bytes would
    // expose a second conversion, which would draw another MAC address.
    VMMigration::convertLegacyImageConfigToRuntimeConfig("old", dir);
    EXPECT_EQ(readText(dir / "config.json"), configBytes);
    EXPECT_EQ(readText(dir / "metadata.json"), metadataBytes);
}

TEST_F(MigrationTest, MachineConversionFieldRules) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::function<void(const json&)> check;
    };
    // The rows change one key of an otherwise good older file. Mounts that are missing or null
    // both end as an empty array, so readers of the current form find a list either way.
    const std::vector<Case> cases = {
        {"graphical console on", [](json& j) { j["graphicalConsole"] = true; }, nullptr},
        {"no mounts", [](json& j) { j.erase("mounts"); },
         [](const json& c) { EXPECT_EQ(c["mounts"], json::array()); }},
        {"null mounts", [](json& j) { j["mounts"] = nullptr; },
         [](const json& c) { EXPECT_EQ(c["mounts"], json::array()); }},
    };
    for (const auto& c : cases) {
        json legacy = legacyMachine();
        c.change(legacy);
        fs::path dir = vmtest::makeBundle("rule", legacy.dump());
        VMMigration::convertLegacyImageConfigToRuntimeConfig("rule", dir);
        // A row without a check passes if the conversion does not throw; an empty std::function
        // tests as false and would throw if called.
        if (c.check) c.check(json::parse(readText(dir / "config.json")));
        fs::remove_all(dir);
    }

    // The MAC address is new on every conversion.
    fs::path a = vmtest::makeBundle("a1", legacyMachine().dump());
    fs::path b = vmtest::makeBundle("b1", legacyMachine().dump());
    VMMigration::convertLegacyImageConfigToRuntimeConfig("a1", a);
    VMMigration::convertLegacyImageConfigToRuntimeConfig("b1", b);
    // Both bundles start from identical text, so a MAC address derived from the file's contents
    // would come out the same and fail here.
    EXPECT_NE(json::parse(readText(a / "config.json"))["macAddress"], json::parse(readText(b / "config.json"))["macAddress"]);
}

TEST_F(MigrationTest, MachineConversionFailuresWriteNothing) {
    fs::path empty = vmtest::dataDir() / "empty";
    fs::create_directories(empty);
    EXPECT_THROW(VMMigration::convertLegacyImageConfigToRuntimeConfig("empty", empty), std::system_error);
    EXPECT_FALSE(fs::exists(empty / "metadata.json"));
    EXPECT_FALSE(fs::exists(empty / "config.json"));

    // A damaged current file is reported by the older form's first key.
    json broken = json::parse(readText(fixture("config.json")));
    // Without cpu the file no longer reads as the current form, so the conversion tries the older
    // one. That form asks for hardwareModel first, and a current config.json does not hold it,
    // hence the key reported below.
    broken.erase("cpu");
    fs::path dir = vmtest::makeBundle("broken", broken.dump());
    try {
        VMMigration::convertLegacyImageConfigToRuntimeConfig("broken", dir);
        ADD_FAILURE();
    } catch (const coding::DecodingError& e) {
        EXPECT_EQ(e.key(), "hardwareModel");
    }
    EXPECT_EQ(readText(dir / "config.json"), broken.dump());

    json huge = legacyMachine();
    // 2^44 MB is 2^64 bytes, one more than 64 bits can hold, and an unchecked multiplication would
    // wrap to 0. The conversion has to notice before it writes metadata.json, which comes ahead of
    // the settings.
    huge["memorySizeMB"] = 1ull << 44;
    fs::path big = vmtest::makeBundle("big", huge.dump());
    EXPECT_ANY_THROW(VMMigration::convertLegacyImageConfigToRuntimeConfig("big", big));
    EXPECT_EQ(readText(big / "config.json"), huge.dump());
    EXPECT_FALSE(fs::exists(big / "metadata.json"));
}

// Limits the size of files this process may write, for the scope.
class FileSizeLimit {
public:
    // Both settings belong to the whole process, so keep an instance's scope short: other writes
    // made meanwhile, on other threads too, fall under the limit.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default a write past the limit raises a signal that ends the process. Ignoring it
        // first makes the write fail with an error instead, which the code under test can report.
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        // Just the soft limit is lowered. An unprivileged process may raise that again up to the
        // hard limit, but could not undo a lowered hard limit.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Lifts the limit before restoring the signal's old handling, so that no write in between can
    // end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

private:
    struct rlimit saved_ {};
    sighandler_t previous_;
};

TEST_F(MigrationTest, MachineConversionKeepsIdentityWhenConfigWriteFails) {
    // The identity fits under the limit, the configuration does not: the
    // identity must already be in metadata.json, or a later run (which sees
    // a current config.json) could never recover it.
    fs::path dir = vmtest::makeBundle("limited", legacyMachine().dump());
    {
        // The block holds nothing but the conversion, so making the bundle and reading back the
        // result happen without the limit.
        FileSizeLimit limit(200);
        EXPECT_ANY_THROW(VMMigration::convertLegacyImageConfigToRuntimeConfig("limited", dir));
    }
    auto metadata = ImageMetadata::read(dir / "metadata.json");
    EXPECT_EQ(coding::base64Encode(metadata.machineIdentifier), legacyMachine()["machineIdentifier"]);
}

// Both conversions must see that there is nothing to do. Comparing bytes and not parsed values
// means that even a rewrite with the same contents in another layout would fail.
TEST_F(MigrationTest, CurrentBundleIsLeftAlone) {
    fs::path dir = vmtest::makeFixtureBundle("current");
    VMMigration::convertLegacyImageConfigToRuntimeConfig("current", dir);
    VMMigration::splitImageConfiguration(dir);
    EXPECT_EQ(readText(dir / "config.json"), readText(fixture("config.json")));
    EXPECT_EQ(readText(dir / "metadata.json"), readText(fixture("metadata.json")));
}

TEST_F(MigrationTest, ImageConversionThroughLinkKeepsValues) {
    fs::path image = vmtest::dataDir() / "store" / "sha256-abc";
    fs::create_directories(image);
    json legacy = legacyMachine();
    writeText(image / "config.json", legacy.dump());
    fs::path link = vmtest::dataDir() / "store" / "latest";
    // The link's target is relative and is resolved from the directory that holds the link, not
    // from the working directory.
    fs::create_directory_symlink("sha256-abc", link);

    VMMigration::splitImageConfiguration(link);
    // The new files have to land in the directory behind the link, and the link must not be
    // replaced by a directory or file of its own.
    EXPECT_TRUE(fs::is_symlink(link));
    json config = json::parse(readText(image / "config.json"));
    // The image conversion keeps the stored 1, where the machine conversion would work out
    // 6442450944 from the 6144 MB.
    EXPECT_EQ(config["memorySize"], 1);  // copied, not recomputed
    EXPECT_EQ(config["memorySizeMB"], 6144);
    EXPECT_EQ(config["restoreImage"], "/tmp/old.ipsw");
    EXPECT_EQ(config["version"], "A1B2");
    EXPECT_EQ(config["cpu"], 3);
    // Mounts and console choices belong to a machine and not to an image, so these keys are
    // dropped.
    EXPECT_EQ(config.count("mounts"), 0u);
    EXPECT_EQ(config.count("graphicalConsole"), 0u);
    EXPECT_EQ(coding::base64Encode(ImageMetadata::read(image / "metadata.json").hardwareModel), legacy["hardwareModel"]);

    // Without a version the result has none.
    fs::path other = vmtest::dataDir() / "store" / "other";
    fs::create_directories(other);
    writeText(other / "config.json", readText(fixture("legacy-image-config.json")));
    VMMigration::splitImageConfiguration(other);
    EXPECT_EQ(json::parse(readText(other / "config.json")).count("version"), 0u);

    fs::path none = vmtest::dataDir() / "store" / "none";
    fs::create_directories(none);
    EXPECT_THROW(VMMigration::splitImageConfiguration(none), std::system_error);
    EXPECT_FALSE(fs::exists(none / "metadata.json"));
}

// An image directory in neither form reports the older form's error, as a
// machine bundle does; one that is not there reports the failed read.
TEST_F(MigrationTest, ImageConversionOfNeitherFormReportsTheOlderFormsError) {
    // A current file with one key missing, which stops it from reading as the current form. It
    // lacks the older form's identity keys too, so both texts below fail at the same key.
    json damaged = json::parse(readText(fixture("config.json")));
    damaged.erase("cpu");
    for (const std::string& text : {std::string(R"({"UID":"X"})"), damaged.dump()}) {
        SCOPED_TRACE(text);
        fs::path image = vmtest::dataDir() / "store" / "neither";
        // Both rounds use this directory. Creating it again is no error, and the file written next
        // replaces the one from the round before.
        fs::create_directories(image);
        writeText(image / "config.json", text);
        try {
            VMMigration::splitImageConfiguration(image);
            ADD_FAILURE();
        } catch (const coding::DecodingError& e) {
            EXPECT_EQ(e.key(), "hardwareModel");
        }
        // The text must stay byte for byte, so a damaged file can still be inspected or mended
        // after the failed attempt.
        EXPECT_EQ(readText(image / "config.json"), text);
        EXPECT_FALSE(fs::exists(image / "metadata.json"));
    }

    fs::path absent = vmtest::dataDir() / "store" / "absent";
    try {
        VMMigration::splitImageConfiguration(absent);
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        // The message has to name the file that could not be read, as the error code alone does
        // not say which image was meant.
        EXPECT_NE(std::string(e.what()).find((absent / "config.json").string()), std::string::npos) << e.what();
    }
    // A failed conversion must not create the directory it was pointed at.
    EXPECT_FALSE(fs::exists(absent));
}

}  // namespace
}  // namespace tesk
