// The host's two sources of a guest's address: the ARP tool's table and the
// DHCP lease file, as the simulated network writes them.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/VM/IPResolver.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using platform::VZSettings;

struct LineCase {
    const char* line;
    std::optional<std::pair<std::string, std::string>> pair;
};

TEST(ARPTable, ParsesOneLine) {
    const std::vector<LineCase> cases = {
        {"? (192.168.64.3) at 3e:a1:5:0:12:34 on bridge100 ifscope [bridge]", {{"192.168.64.3", "3e:a1:5:0:12:34"}}},
        {"? (192.168.64.3)", std::nullopt},
        {"? (192.168.64.3) at", std::nullopt},
        {"? (169.254.169.254) at 3e:a1:5:0:12:34 on en0 ifscope [ethernet]", std::nullopt},
        {"? (fe80::1) at 3e:a1:5:0:12:34 on en0 ifscope", std::nullopt},
        {"?  (192.168.64.3) at 3e:a1:5:0:12:34 on en0 ifscope", std::nullopt},  // two spaces: an empty piece
        {"? (10.0.1) at x on en0 ifscope", std::nullopt},
        {"? (10..0.0.1) at x on en0 ifscope", {{"10..0.0.1", "x"}}},  // empty parts are left out
        {"? (1.2.3.4) at (incomplete) on en0 ifscope", {{"1.2.3.4", "(incomplete)"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ARPParser::parseLine(c.line), c.pair) << c.line;
}

TEST(ARPTable, KeepsIfscopeLinesKeyedByNormalForm) {
    auto entries = ARPParser::entriesFromTable(
        "? (192.168.64.3) at 3e:a1:5:0:12:34 on bridge100 ifscope [bridge]\n"
        "? (192.168.64.9) at 3e:a1:5:0:12:99 on bridge100 [bridge]\n"
        "? (192.168.64.4) at (incomplete) on bridge100 ifscope [bridge]\n"
        "? (169.254.169.254) at 3e:a1:5:0:12:35 on en0 ifscope [ethernet]\n"
        "? (192.168.64.5)\n");
    EXPECT_EQ(entries, (std::map<std::string, ARPEntry>{{"3e:a1:05:00:12:34", {"192.168.64.3", "3e:a1:05:00:12:34"}},
                                                         {"", {"192.168.64.4", ""}}}));
}

struct LeaseCase {
    const char* name;
    std::string text;
    std::map<std::string, DHCPEntry> entries;
    std::optional<std::string> error;  // the whole message
};

DHCPEntry entry(std::string name, std::string ip, std::string hw, std::string id = "", std::string lease = "") {
    DHCPEntry e;
    e.name = std::move(name);
    e.ipAddress = std::move(ip);
    e.hwAddress = std::move(hw);
    e.id = std::move(id);
    e.lease = std::move(lease);
    return e;
}

class LeaseFileTest : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(LeaseFileTest, Parses) {
    const auto& c = GetParam();
    if (c.error) {
        try {
            DHCPParser::parseDHCPdLeases(c.text);
            FAIL() << "parsed";
        } catch (const DHCPParseError& e) {
            EXPECT_EQ(e.errorMessage(), *c.error);
            EXPECT_STREQ(e.what(), c.error->c_str());
        }
    } else {
        EXPECT_EQ(DHCPParser::parseDHCPdLeases(c.text), c.entries);
    }
}

const std::string kBlock = "{\n\tname=vm\n\tip_address=192.168.64.3\n\thw_address=1,3e:a1:5:0:12:34\n"
                           "\tidentifier=1,3e:a1:5:0:12:34\n\tlease=0x65\n}\n";

INSTANTIATE_TEST_SUITE_P(
    IP, LeaseFileTest,
    ::testing::Values(
        LeaseCase{"OneBlock", kBlock, {{"3e:a1:05:00:12:34", entry("vm", "192.168.64.3", "3e:a1:5:0:12:34", "1,3e:a1:5:0:12:34", "0x65")}}, {}},
        LeaseCase{"LaterBlockWins",
                  "{\nname=a\nhw_address=1,3e:a1:5:0:12:34\n}\n{\nname=b\nhw_address=1,3E:A1:05:00:12:34\n}\n",
                  {{"3e:a1:05:00:12:34", entry("b", "", "3E:A1:05:00:12:34")}},
                  {}},
        LeaseCase{"ValuesKeepTheirEqualsSigns", "{\n a=b=c\n==name==x\nhw_address=1,1:2:3:4:5:6\n}",
                  {{"01:02:03:04:05:06", entry("=x", "", "1:2:3:4:5:6")}}, {}},
        LeaseCase{"BlockWithoutHardwareAddressIsDropped", "{\nname=a\n}\n", {}, {}},
        LeaseCase{"NoBlockAtAll", "", {}, {}},
        LeaseCase{"OnlyAKeyValueLine", "name=a\n", {}, {}},
        LeaseCase{"CRLFLinesAndTrailingEmptyLine", "{\r\nname=a\r\nhw_address=1,1:2:3:4:5:6\r\n}\r\n\r\n",
                  {{"01:02:03:04:05:06", entry("a", "", "1:2:3:4:5:6")}}, {}},
        LeaseCase{"InvalidMACAddress", "{\nhw_address=1,zz\n}\n", {}, "Invalid DHCP lease line format: Invalid MAC address: zz"},
        LeaseCase{"EndRightAfterStart", "{\n}\n", {}, "Invalid DHCP lease line format: Unexpected block end: }"},
        LeaseCase{"EndOutsideABlock", "}\n", {}, "Invalid DHCP lease line format: Unexpected block end: }"},
        LeaseCase{"EmptyLineCountsAsBody", "{\nname=a\n}\n\n{\n", {}, "Invalid DHCP lease line format: Unexpected block start: {"},
        LeaseCase{"StartInsideABlock", "{\nname=a\n\n{\n", {}, "Invalid DHCP lease line format: Unexpected block start: {"},
        LeaseCase{"KeyWithoutValue", "{\nname=\n}\n", {}, "Invalid DHCP lease line format: name="},
        LeaseCase{"ValueWithoutKey", "{\n=value\n}\n", {}, "Invalid DHCP lease line format: =value"},
        LeaseCase{"NoEqualsSign", "{\ngarbage\n}\n", {}, "Invalid DHCP lease line format: garbage"},
        LeaseCase{"FaultAfterAGoodBlockYieldsNothing", kBlock + "oops\n", {}, "Invalid DHCP lease line format: oops"}),
    [](const auto& info) { return info.param.name; });

// The settings point at files and a tool in a folder of the test.
class HostSources : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ip-discovery-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        settings = VZSettings::fromJSON(nlohmann::json::object());
        settings.dhcpLeasesFile = dir / "dhcpd_leases";
        settings.arpTableFile = dir / "arp-table";
        useTool("#!/bin/sh\n[ \"$1\" = -an ] || exit 2\ncat '" + settings.arpTableFile.string() + "'\n");
    }
    void TearDown() override {
        VZSettings::setOverride(std::nullopt);
        fs::remove_all(dir);
    }
    void useTool(const std::string& script) {
        settings.arpTool = dir / "arp";
        test::writeFile(settings.arpTool, script);
        ::chmod(settings.arpTool.c_str(), 0755);
        VZSettings::setOverride(settings);
    }
    platform::VZMACAddress mac(const char* text) { return *platform::VZMACAddress::fromString(text); }

    fs::path dir;
    VZSettings settings;
};

TEST_F(HostSources, LeasesOfTheSimulatedNetwork) {
    platform::VZSimulatedNetwork::recordLease("first", mac("0a:01:02:03:04:05"), settings);
    platform::VZSimulatedNetwork::recordLease("second", mac("0a:00:00:00:00:0f"), settings);
    auto entries = IPResolver().getDHCPEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("0a:01:02:03:04:05").name, "first");
    EXPECT_EQ(entries.at("0a:01:02:03:04:05").hwAddress, "a:1:2:3:4:5");
    EXPECT_EQ(entries.at("0a:01:02:03:04:05").ipAddress,
              platform::VZSimulatedNetwork::ipAddress(mac("0a:01:02:03:04:05"), settings));
    EXPECT_EQ(entries.at("0a:00:00:00:00:0f").name, "second");
}

TEST_F(HostSources, LeaseFileErrorsAreRaised) {
    EXPECT_THROW(IPResolver().getDHCPEntries(), std::system_error);  // missing
    test::writeFile(settings.dhcpLeasesFile, "{\nname=\xff\xfe\n}\n");
    EXPECT_THROW(IPResolver().getDHCPEntries(), std::system_error);  // not UTF-8
    test::writeFile(settings.dhcpLeasesFile, "{\n}\n");
    EXPECT_THROW(IPResolver().getDHCPEntries(), DHCPParseError);
}

TEST_F(HostSources, ARPEntriesOfTheSimulatedNetwork) {
    platform::VZSimulatedNetwork::recordARPEntry(mac("0a:01:02:03:04:05"), "en0", settings);
    auto entries = IPResolver().getARPEntries();
    ASSERT_EQ(entries.count("0a:01:02:03:04:05"), 1u);
    EXPECT_EQ(entries.at("0a:01:02:03:04:05").ipAddress,
              platform::VZSimulatedNetwork::ipAddress(mac("0a:01:02:03:04:05"), settings));
}

TEST_F(HostSources, AFailingMissingOrForeignARPToolGivesNothing) {
    platform::VZSimulatedNetwork::recordARPEntry(mac("0a:01:02:03:04:05"), "en0", settings);
    useTool("#!/bin/sh\ncat '" + settings.arpTableFile.string() + "'\necho 'arp: failed' >&2\nexit 1\n");
    EXPECT_TRUE(IPResolver().getARPEntries().empty());
    // The Linux tool's table has no ifscope column.
    useTool("#!/bin/sh\necho '? (192.168.1.1) at 52:54:00:12:34:56 [ether] on eth0'\n");
    EXPECT_TRUE(IPResolver().getARPEntries().empty());
    settings.arpTool = dir / "no-such-tool";
    VZSettings::setOverride(settings);
    EXPECT_TRUE(IPResolver().getARPEntries().empty());
}

}  // namespace
}  // namespace tesk
