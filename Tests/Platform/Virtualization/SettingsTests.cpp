// The simulated platform's settings: defaults, the file, the in-process
// override, and the host facts that follow them.

#include <gtest/gtest.h>

#include "Platform/Home/PlatformHome.hpp"
#include "Platform/Host/HostInfo.hpp"
#include "Platform/Virtualization/VZLimits.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZVirtualMachineConfiguration.hpp"
#include "Support/TestSupport.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;

// Starts and ends each test with an empty platform home and no override. The whole directory that
// platformHome() names is deleted, so the test run must point it at a place that may be lost.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        VZSettings::setOverride(std::nullopt);
        // With an error code, removing the directory reports a problem there and does not throw.
        std::error_code ec;
        fs::remove_all(platformHome(), ec);
        fs::create_directories(platformHome());
    }
    void TearDown() override {
        VZSettings::setOverride(std::nullopt);
        std::error_code ec;
        fs::remove_all(platformHome(), ec);
    }
    // Writes the settings file at the place the settings are read from. The directory must exist,
    // which SetUp sees to.
    static void writeSettings(const std::string& text) { test::writeFile(platformHome() / "virtualization.json", text); }
};

TEST_F(SettingsTest, DefaultsWithoutAFile) {
    auto settings = VZSettings::current();
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(settings.hostPlatformVersion, (VZSettings::Version{14, 0, 0}));
    // The simulated host's own tool, which prints the table below.
    EXPECT_EQ(settings.arpTool, "");
    // The network's state is the engine's own, in its platform home.
    EXPECT_EQ(settings.dhcpLeasesFile, platformHome() / "network" / "dhcpd_leases");
    EXPECT_EQ(settings.arpTableFile, platformHome() / "network" / "arp-table");
    EXPECT_EQ(settings.networkLockWait.count(), 5000);
    EXPECT_EQ(settings.leaseDelay.count(), 0);
    EXPECT_TRUE(settings.bridgedInterfaces.empty());
    EXPECT_TRUE(settings.faults.empty());
    // A step with no configured fault gives an empty result, so callers have to test it before
    // reading its error or delay.
    EXPECT_FALSE(settings.fault("start"));
    EXPECT_EQ(settings.guest, nlohmann::json::object());
    EXPECT_EQ(ProcessInfo::operatingSystemName(), "macOS");
    auto v = ProcessInfo::operatingSystemVersion();
    EXPECT_EQ(v.majorVersion, 14);
    EXPECT_EQ(v.minorVersion, 0);
}

TEST_F(SettingsTest, TheFileAndTheOverrideSetTheHostFacts) {
    writeSettings(R"({"hostPlatformVersion":"13.6.1","limits":{"maximumCPUCount":3,"minimumMemorySize":268435456},
        "bridgedInterfaces":[{"identifier":"en0","localizedDisplayName":"Ethernet"},{"identifier":"en7"}],
        "arpTool":"/opt/arp.sh","dhcpLeasesFile":"/tmp/leases","leaseDelayMs":250,"networkStateDirectory":"/srv/net",
        "guest":{"tools":false},"faults":{"start":{"error":"no","delayMs":5}}})");
    // Nothing is reloaded between writing the file and this call; the host facts pick up the new
    // settings by themselves.
    auto v = ProcessInfo::operatingSystemVersion();
    EXPECT_EQ(v.majorVersion, 13);
    EXPECT_EQ(v.minorVersion, 6);
    EXPECT_EQ(v.patchVersion, 1);
    EXPECT_EQ(VZVirtualMachineLimits::maximumAllowedCPUCount(), 3);
    EXPECT_EQ(VZVirtualMachineLimits::minimumAllowedMemorySize(), 268435456u);
    // The file gives no minimum CPU count, so the default of 1 stays although other limits in the
    // same object are set.
    EXPECT_EQ(VZVirtualMachineLimits::minimumAllowedCPUCount(), 1);
    auto interfaces = VZBridgedNetworkInterface::networkInterfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].identifier(), "en0");
    EXPECT_EQ(interfaces[0].localizedDisplayName(), "Ethernet");
    // The second interface has no display name in the file, so its identifier stands in for it.
    EXPECT_EQ(interfaces[1].localizedDisplayName(), "en7");
    auto settings = VZSettings::current();
    EXPECT_EQ(settings.arpTool, "/opt/arp.sh");
    EXPECT_EQ(settings.dhcpLeasesFile, "/tmp/leases");
    // The file names a state directory but no ARP table, so the path is built from that directory:
    // "/srv/net" gives "/srv/net/arp-table". The leases file checked above was named outright, and
    // that wins over the directory.
    EXPECT_EQ(settings.arpTableFile, "/srv/net/arp-table");
    EXPECT_EQ(settings.leaseDelay.count(), 250);
    EXPECT_EQ(settings.guest["tools"], false);
    ASSERT_TRUE(settings.fault("start"));
    EXPECT_EQ(settings.fault("start")->error, "no");
    EXPECT_EQ(settings.fault("start")->delay.count(), 5);

    // The override wins over the file, and back.
    auto changed = settings;
    changed.hostPlatformVersion = {15, 1, 0};
    VZSettings::setOverride(changed);
    EXPECT_EQ(ProcessInfo::operatingSystemVersion().majorVersion, 15);
    VZSettings::setOverride(std::nullopt);
    // Clearing the override brings the file's version back, so setting one does not replace what
    // the file says.
    EXPECT_EQ(ProcessInfo::operatingSystemVersion().majorVersion, 13);

    // A round trip through JSON keeps everything.
    auto again = VZSettings::fromJSON(settings.toJSON());
    EXPECT_EQ(again.toJSON(), settings.toJSON());
}

// A damaged file must stop the caller, as falling back to defaults would hide the mistake. The
// samples cover text that is not JSON, a root that is not an object, values of the wrong type,
// negative amounts, an interface without an identifier, and version text that is not all numbers.
TEST_F(SettingsTest, UnreadableSettingsAreErrorsNotDefaults) {
    for (const std::string text : {"not json", "[1]", R"({"hostPlatformVersion":14})", R"({"hostPlatformVersion":"14.x"})",
                                   R"({"limits":{"maximumCPUCount":"8"}})", R"({"limits":{"minimumMemorySize":-1}})",
                                   R"({"bridgedInterfaces":{"identifier":"en0"}})", R"({"bridgedInterfaces":[{}]})",
                                   R"({"leaseDelayMs":-5})", R"({"guest":[]})", R"({"faults":{"start":"boom"}})"}) {
        SCOPED_TRACE(text);
        writeSettings(text);
        try {
            VZSettings::current();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The message has to name the file. Errors thrown by the JSON library itself are not
            // runtime errors, so one that got through unconverted would miss this handler and fail
            // the test.
            EXPECT_NE(std::string(e.what()).find("virtualization.json"), std::string::npos) << e.what();
        }
    }
}

TEST(SettingsVersionTest, ParsesOneToThreeNumbers) {
    struct Case {
        const char* text;
        std::optional<VZSettings::Version> expected;
    };
    // Parts left out count as zero, so "13.6" becomes 13.6.0. An empty part, a fourth part, a sign
    // or a letter makes the whole text invalid, and no leading portion is kept.
    for (const auto& c : std::vector<Case>{{"14", VZSettings::Version{14, 0, 0}},
                                           {"13.6", VZSettings::Version{13, 6, 0}},
                                           {"12.6.9", VZSettings::Version{12, 6, 9}},
                                           {"", std::nullopt},
                                           {"14.", std::nullopt},
                                           {".1", std::nullopt},
                                           {"1.2.3.4", std::nullopt},
                                           {"14a", std::nullopt},
                                           {"-1", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VZSettings::Version::parse(c.text), c.expected);
    }
    EXPECT_EQ((VZSettings::Version{14, 1, 0}).string(), "14.1.0");
    // The major number decides first: 13.9.9 is below 14.0.0 although its other two parts are
    // larger.
    EXPECT_LT((VZSettings::Version{13, 9, 9}), (VZSettings::Version{14, 0, 0}));
}

}  // namespace
}  // namespace tesk::platform
