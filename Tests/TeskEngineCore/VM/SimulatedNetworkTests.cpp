// What a running machine tells the host about its address: the lease block
// of a NAT machine after the configured delay, the ARP line of a bridged one.

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Home/PlatformHome.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "RuntimeTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/VM/ARPParser.hpp"
#include "TeskEngineCore/VM/DHCPParser.hpp"
#include "TeskEngineCore/VM/IPResolver.hpp"
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using namespace runtimetest;
using platform::VZMACAddress;
using platform::VZSettings;
using platform::VZSimulatedNetwork;

// No lease file yet counts as no leases.
size_t leaseCount() {
    try {
        return IPResolver().getDHCPEntries().size();
    } catch (const std::exception&) {
        // Any standard exception gives 0, not just a missing file, so a polling test simply tries
        // again.
        return 0;
    }
}

// Boots machines with a chosen hardware address on top of the run loop and clean home that
// RuntimeTest sets up.
class SimulatedNetworkTest : public RuntimeTest {
protected:
    std::shared_ptr<VirtualMachineCore> boot(const std::string& name, const std::string& mac,
                                             std::optional<std::string> netInterface = std::nullopt) {
        auto configuration = makeInstalledBundle(name);
        // The address and interface are set after makeInstalledBundle has saved config.json, so
        // they reach the core through the object passed to it. The text must be a valid address,
        // because the result is dereferenced unchecked.
        configuration.macAddress = *VZMACAddress::fromString(mac);
        configuration.netInterface = netInterface;
        auto core = makeCore(configuration);
        core->start(false);
        return core;
    }
};

TEST_F(SimulatedNetworkTest, NATMachinesGetALeaseBlockAfterTheDelay) {
    setSettings({{"leaseDelayMs", 50}});
    // Taken after setSettings, so the file paths below belong to the settings the machines run
    // with.
    const auto settings = VZSettings::current();
    auto first = boot("nat-1", "0a:0b:00:1c:2d:03");
    auto second = boot("nat-2", "f2:00:00:00:00:10");
    // Both leases must be there before the file is read, since the machines boot side by side.
    ASSERT_TRUE(test::eventually([&] { return leaseCount() == 2; }, std::chrono::seconds(10)));

    // Two machines of a fresh network get its first two addresses.
    auto entries = IPResolver().getDHCPEntries();
    ASSERT_TRUE(entries.count("0a:0b:00:1c:2d:03") && entries.count("f2:00:00:00:00:10"));
    const auto ip = entries["0a:0b:00:1c:2d:03"].ipAddress;
    // Compared as a set because either machine may be first to get its lease.
    EXPECT_EQ(std::set<std::string>({ip, entries["f2:00:00:00:00:10"].ipAddress}),
              std::set<std::string>({"192.168.64.2", "192.168.64.3"}));
    EXPECT_EQ(entries["0a:0b:00:1c:2d:03"].name, "nat-1");
    const auto text = test::readFile(settings.dhcpLeasesFile);
    // The file drops leading zeros from each byte, so 0a:0b:00:1c:2d:03 is written a:b:0:1c:2d:3,
    // while the parser's keys have them back. The expected text stops at 0x because the expiry
    // that follows depends on the time.
    const std::string block = "{\n\tname=nat-1\n\tip_address=" + ip +
                              "\n\thw_address=1,a:b:0:1c:2d:3\n\tidentifier=1,a:b:0:1c:2d:3\n\tlease=0x";
    EXPECT_NE(text.find(block), std::string::npos) << text;

    // A restart renews the block of the same address instead of adding one,
    // and keeps its address.
    first->stop();
    first->start(false);
    // The count is already 2 before the restart, so it alone would pass at once; the changed text
    // is what shows that the renewal was written.
    ASSERT_TRUE(test::eventually(
        [&] {
            auto now = test::readFile(settings.dhcpLeasesFile);
            return now != text && leaseCount() == 2;
        },
        std::chrono::seconds(10)));
    auto now = test::readFile(settings.dhcpLeasesFile);
    // Counts braces in the raw text, because the parsed entries are keyed by hardware address and
    // would hide a second block for the same machine.
    EXPECT_EQ(std::count(now.begin(), now.end(), '{'), 2);
    EXPECT_EQ(IPResolver().getDHCPEntries()["0a:0b:00:1c:2d:03"].ipAddress, ip);
    first->stop();
    second->stop();
}

TEST_F(SimulatedNetworkTest, BridgedMachinesShowInTheARPTableThatTheDefaultToolPrints) {
    // The nested braces build a list holding one object, [{"identifier": "en0"}], which offers the
    // interface that boot names below.
    setSettings({{"bridgedInterfaces", {{{"identifier", "en0"}}}}});
    const auto settings = VZSettings::current();
    auto core = boot("bridged", "0a:0b:00:1c:2d:03", "en0");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(settings.arpTableFile); }, std::chrono::seconds(10)));
    EXPECT_EQ(test::readFile(settings.arpTableFile), "? (192.168.64.2) at a:b:0:1c:2d:3 on en0 ifscope [ethernet]\n");
    // A bridged machine leaves no lease, so the address can only come from the ARP table.
    EXPECT_FALSE(fs::exists(settings.dhcpLeasesFile));
    // Nothing names an ARP tool: the simulated host's own prints the table.
    auto entries = IPResolver().getARPEntries();
    // Checked before the lookup, because operator[] would quietly add an empty entry for a missing
    // key.
    ASSERT_EQ(entries.count("0a:0b:00:1c:2d:03"), 1u);
    EXPECT_EQ(entries["0a:0b:00:1c:2d:03"].ipAddress, "192.168.64.2");
    core->stop();
}

TEST_F(SimulatedNetworkTest, TheStateIsTheEnginesOwnAndItsFailuresAreReported) {
    std::mutex mutex;
    std::vector<std::string> reported;
    // The callback holds references to the mutex and the list above, so it is removed before they
    // go out of scope. The lock covers calls that arrive on another thread while the test polls.
    VZSimulatedNetwork::setFailureReporter([&](const std::string& problem) {
        std::lock_guard lock(mutex);
        reported.push_back(problem);
    });
    auto core = boot("own", "0a:0b:00:1c:2d:04");
    const auto settings = VZSettings::current();
    ASSERT_TRUE(test::eventually([&] { return leaseCount() == 1; }, std::chrono::seconds(10)));
    // In the platform home, private to the user who made it.
    EXPECT_EQ(settings.dhcpLeasesFile.parent_path(), platform::platformHome() / "network");
    struct stat st {};
    ASSERT_EQ(::stat(settings.dhcpLeasesFile.parent_path().c_str(), &st), 0);
    // The wider mask also takes in the setuid, setgid and sticky bits, so the directory must have
    // exactly 0700 and none of those.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(settings.dhcpLeasesFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    core->stop();

    // A place that cannot hold it: the machine runs, its owner hears why it
    // has no address.
    test::writeFile(platform::platformHome() / "a-file", "");
    // A regular file stands where a parent directory is needed, so the state directory cannot be
    // created there.
    setSettings({{"networkStateDirectory", (platform::platformHome() / "a-file" / "state").string()}});
    auto unlucky = boot("unlucky", "0a:0b:00:1c:2d:05");
    EXPECT_TRUE(test::eventually(
        [&] {
            std::lock_guard lock(mutex);
            return !reported.empty();
        },
        std::chrono::seconds(10)));
    unlucky->stop();
    VZSimulatedNetwork::setFailureReporter(nullptr);
    std::lock_guard lock(mutex);
    // Exactly one report: the first machine, with a usable directory, added none, and the second
    // reported its failure once.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("a-file"), std::string::npos) << reported[0];
}

// The simulated DHCP server's choice of address, on lease files a test
// writes: each row is the file before, the machine, and what it gets.
TEST(SimulatedDHCP, TheLowestFreeAddressAndExpiredBlocksDropped) {
    // Calls recordLease directly, with no machine or run loop, so each result depends only on the
    // file written beforehand.
    test::TempDir dir("simulated-dhcp");
    VZSettings settings = VZSettings::fromJSON(nlohmann::json::object());
    // Points the lease file into the temporary directory, away from the default place.
    settings.dhcpLeasesFile = dir.path() / "net" / "dhcpd_leases";
    // Writes a block in the server's own format. The caller passes the hardware address without
    // leading zeros, and the expiry is written as hexadecimal seconds.
    const auto block = [](const std::string& name, const std::string& ip, const std::string& hw, long long expires) {
        char lease[32];
        std::snprintf(lease, sizeof lease, "0x%llx", expires);
        return "{\n\tname=" + name + "\n\tip_address=" + ip + "\n\thw_address=1," + hw + "\n\tidentifier=1," + hw +
               "\n\tlease=" + lease + "\n}\n";
    };
    // An hour ahead stays live for the whole test; ten seconds ago has already expired.
    const long long later = std::time(nullptr) + 3600, earlier = std::time(nullptr) - 10;
    struct Row {
        const char* what;
        std::string before;
        const char* mac;
        const char* ip;
        std::vector<std::string> names;  // the blocks after, in order
    };
    // A renewal is matched by hardware address, not name: a:0:0:0:0:1 is the same machine as
    // 0a:00:00:00:00:01, so it keeps .7 although .3 is free, and its block moves to the end under
    // the new name. For a new machine the lowest gap wins, so with .2 and .4 taken it gets .3.
    const std::vector<Row> rows = {
        {"empty network", "", "0a:00:00:00:00:01", "192.168.64.2", {"new"}},
        {"next to a live lease", block("a", "192.168.64.2", "a:0:0:0:0:9", later), "0a:00:00:00:00:01",
         "192.168.64.3", {"a", "new"}},
        {"a gap is filled",
         block("a", "192.168.64.2", "a:0:0:0:0:9", later) + block("b", "192.168.64.4", "a:0:0:0:0:8", later),
         "0a:00:00:00:00:01", "192.168.64.3", {"a", "b", "new"}},
        {"an expired lease gives its address up",
         block("gone", "192.168.64.2", "a:0:0:0:0:9", earlier) + block("b", "192.168.64.3", "a:0:0:0:0:8", later),
         "0a:00:00:00:00:01", "192.168.64.2", {"b", "new"}},
        {"a renewal keeps its address",
         block("a", "192.168.64.2", "a:0:0:0:0:9", later) + block("old", "192.168.64.7", "a:0:0:0:0:1", later),
         "0a:00:00:00:00:01", "192.168.64.7", {"a", "new"}},
        {"a malformed block is dropped", "{\n\tgarbage\n}\n" + block("a", "192.168.64.2", "a:0:0:0:0:9", later),
         "0a:00:00:00:00:01", "192.168.64.3", {"a", "new"}},
    };
    for (const auto& row : rows) {
        // Every row starts from an empty directory, so no lease carries over from the row before.
        fs::remove_all(dir.path() / "net");
        fs::create_directory(dir.path() / "net");
        ::chmod((dir.path() / "net").c_str(), 0700);
        // The empty row writes no file at all, so it also covers the first lease of a network.
        if (!row.before.empty()) test::writeFile(settings.dhcpLeasesFile, row.before);
        EXPECT_EQ(VZSimulatedNetwork::recordLease("new", *VZMACAddress::fromString(row.mac), settings), row.ip)
            << row.what;
        const auto after = DHCPParser::parseDHCPdLeases(test::readFile(settings.dhcpLeasesFile));
        std::vector<std::string> names;
        std::set<std::string> addresses;
        // The names are read from the raw lines because the parsed entries do not show the order
        // of the blocks. The prefix, a tab and "name=", is six characters, which is where substr
        // starts.
        std::istringstream lines(test::readFile(settings.dhcpLeasesFile));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("\tname=", 0) == 0) names.push_back(line.substr(6));
        for (const auto& [mac, entry] : after) addresses.insert(entry.ipAddress);
        EXPECT_EQ(names, row.names) << row.what;
        // Fewer distinct addresses than entries would mean that two machines got the same one.
        EXPECT_EQ(addresses.size(), after.size()) << row.what << ": two machines share an address";
        EXPECT_EQ(after.at(std::string(row.mac)).ipAddress, row.ip) << row.what;
    }
}

// Machines whose addresses once came out the same, and many at once: no two
// get the same address.
TEST(SimulatedDHCP, NoTwoMachinesShareAnAddress) {
    test::TempDir dir("simulated-dhcp");
    VZSettings settings = VZSettings::fromJSON(nlohmann::json::object());
    settings.dhcpLeasesFile = dir.path() / "dhcpd_leases";
    settings.arpTableFile = dir.path() / "arp-table";
    const std::vector<std::string> colliding = {"0a:00:00:00:00:00", "0a:00:00:00:00:fd"};
    for (const auto& mac : colliding) VZSimulatedNetwork::recordLease(mac, *VZMACAddress::fromString(mac), settings);
    // The ARP table is a separate file, so the same pair has to come out distinct there too.
    for (const auto& mac : colliding) VZSimulatedNetwork::recordARPEntry(*VZMACAddress::fromString(mac), "en0", settings);
    auto leases = DHCPParser::parseDHCPdLeases(test::readFile(settings.dhcpLeasesFile));
    EXPECT_NE(leases.at(colliding[0]).ipAddress, leases.at(colliding[1]).ipAddress);
    auto table = ARPParser::entriesFromTable(test::readFile(settings.arpTableFile));
    EXPECT_NE(table.at(colliding[0]).ipAddress, table.at(colliding[1]).ipAddress);

    std::vector<std::thread> writers;
    for (int i = 0; i < 16; ++i) {
        // The index is captured by value, since the loop changes it while the threads run; the
        // rest is shared by reference and outlives them through the joins below.
        writers.emplace_back([&, i] {
            char mac[32];
            // Gives last bytes 00 to 0f, so each thread is a different machine.
            std::snprintf(mac, sizeof mac, "0a:11:00:00:00:%02x", i);
            VZSimulatedNetwork::recordLease("m" + std::to_string(i), *VZMACAddress::fromString(mac), settings);
        });
    }
    // The file is read only after every writer has finished.
    for (auto& writer : writers) writer.join();
    leases = DHCPParser::parseDHCPdLeases(test::readFile(settings.dhcpLeasesFile));
    std::set<std::string> addresses;
    for (const auto& [mac, entry] : leases) addresses.insert(entry.ipAddress);
    // Two leases from above and 16 from the threads make 18. A smaller count here would mean that
    // one writer overwrote another's block, while a smaller count of addresses would mean that two
    // machines share one.
    EXPECT_EQ(leases.size(), 18u);
    EXPECT_EQ(addresses.size(), 18u);
}

}  // namespace
}  // namespace tesk
