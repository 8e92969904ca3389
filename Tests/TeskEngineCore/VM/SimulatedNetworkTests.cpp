// What a running machine tells the host about its address: the lease block
// of a NAT machine after the configured delay, the ARP line of a bridged one.

#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "Platform/Home/PlatformHome.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "RuntimeTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/VM/IPResolver.hpp"
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"

namespace tesk {
namespace {

using namespace runtimetest;
using platform::VZMACAddress;
using platform::VZSettings;
using platform::VZSimulatedNetwork;

// No lease file yet counts as no leases.
size_t leaseCount() {
    try {
        return IPResolver().getDHCPEntries().size();
    } catch (const std::exception&) {
        return 0;
    }
}

class SimulatedNetworkTest : public RuntimeTest {
protected:
    std::shared_ptr<VirtualMachineCore> boot(const std::string& name, const std::string& mac,
                                             std::optional<std::string> netInterface = std::nullopt) {
        auto configuration = makeInstalledBundle(name);
        configuration.macAddress = *VZMACAddress::fromString(mac);
        configuration.netInterface = netInterface;
        auto core = VirtualMachineCore::create(
            configuration, ImageMetadata::read(configuration.vmDataDirURL / "metadata.json"), nullptr);
        core->start(false);
        return core;
    }
};

TEST_F(SimulatedNetworkTest, NATMachinesGetALeaseBlockAfterTheDelay) {
    setSettings({{"leaseDelayMs", 50}});
    const auto settings = VZSettings::current();
    auto first = boot("nat-1", "0a:0b:00:1c:2d:03");
    auto second = boot("nat-2", "f2:00:00:00:00:10");
    ASSERT_TRUE(test::eventually([&] { return leaseCount() == 2; }, std::chrono::seconds(10)));

    const auto ip = VZSimulatedNetwork::ipAddress(*VZMACAddress::fromString("0a:0b:00:1c:2d:03"), settings);
    EXPECT_EQ(ip.rfind("192.168.64.", 0), 0u);
    const auto text = test::readFile(settings.dhcpLeasesFile);
    const std::string block = "{\n\tname=nat-1\n\tip_address=" + ip +
                              "\n\thw_address=1,a:b:0:1c:2d:3\n\tidentifier=1,a:b:0:1c:2d:3\n\tlease=0x";
    EXPECT_NE(text.find(block), std::string::npos) << text;
    auto entries = IPResolver().getDHCPEntries();
    ASSERT_TRUE(entries.count("0a:0b:00:1c:2d:03")) << text;
    EXPECT_EQ(entries["0a:0b:00:1c:2d:03"].ipAddress, ip);
    EXPECT_EQ(entries["0a:0b:00:1c:2d:03"].name, "nat-1");

    // A restart renews the block of the same address instead of adding one.
    first->stop();
    first->start(false);
    ASSERT_TRUE(test::eventually(
        [&] {
            auto now = test::readFile(settings.dhcpLeasesFile);
            return now != text && leaseCount() == 2;
        },
        std::chrono::seconds(10)));
    auto now = test::readFile(settings.dhcpLeasesFile);
    EXPECT_EQ(std::count(now.begin(), now.end(), '{'), 2);
    first->stop();
    second->stop();
}

TEST_F(SimulatedNetworkTest, BridgedMachinesShowInTheARPTable) {
    setSettings({{"bridgedInterfaces", {{{"identifier", "en0"}}}}});
    const auto settings = VZSettings::current();
    auto core = boot("bridged", "0a:0b:00:1c:2d:03", "en0");
    ASSERT_TRUE(test::eventually([&] { return !test::readFile(settings.arpTableFile).empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(test::readFile(settings.arpTableFile),
              "? (" + VZSimulatedNetwork::ipAddress(*VZMACAddress::fromString("0a:0b:00:1c:2d:03"), settings) +
                  ") at a:b:0:1c:2d:3 on en0 ifscope [ethernet]\n");
    EXPECT_FALSE(std::filesystem::exists(settings.dhcpLeasesFile));
    core->stop();
}

TEST_F(SimulatedNetworkTest, TheHostsStateIsOpenToEveryUserAndItsFailuresAreReported) {
    std::mutex mutex;
    std::vector<std::string> reported;
    VZSimulatedNetwork::setFailureReporter([&](const std::string& problem) {
        std::lock_guard lock(mutex);
        reported.push_back(problem);
    });
    const auto shared = platform::platformHome() / "shared-state";
    setSettings({{"networkStateDirectory", shared.string()}});
    auto core = boot("open", "0a:0b:00:1c:2d:04");
    const auto settings = VZSettings::current();
    ASSERT_TRUE(test::eventually([&] { return leaseCount() == 1; }, std::chrono::seconds(10)));
    // Made by whichever runner comes first, usable by the runners of others.
    struct stat st {};
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat(settings.dhcpLeasesFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    core->stop();

    // A place that cannot hold it: the machine runs, its owner hears why it
    // has no address.
    test::writeFile(platform::platformHome() / "a-file", "");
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
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("a-file"), std::string::npos) << reported[0];
}

}  // namespace
}  // namespace tesk
