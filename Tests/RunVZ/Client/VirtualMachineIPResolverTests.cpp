/*
 * Checks how a resolver turns a MAC address into an IP address from the DHCP leases or the ARP
 * table, and how the startup loop repeats that lookup. Each test gives the resolver a fake source
 * whose tables it fills itself, then compares the addresses returned and the number of table
 * reads. Holding the source keeps a lookup running, so that shared lookups, deadlines and giving
 * up can be seen; a held lookup ends only after the release. The loop tests pass in their own
 * pause, so no real seconds go by.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "Support/CapturedLog.hpp"
#include "RunVZ/Client/VirtualMachineIPResolver.hpp"
#include "Support/TestSupport.hpp"

namespace tesk {
namespace {

using runvz::ResolverStrategy;
using runvz::StartupIPLookup;
using runvz::VirtualMachineIPResolver;
using Entries = VirtualMachineIPResolver::Entries;
constexpr const char* kMAC = "5a:94:ef:e4:0c:ee";

// Host tables that a test sets per lookup; a lookup can be held until the
// test lets it go.
class FakeSource : public VirtualMachineIPResolver::Source {
public:
    std::optional<Entries> dhcpEntries() override { return read(dhcpReads, dhcp); }
    // An unset ARP table reads as an empty one, whereas unreadable leases stay nullopt, so the
    // resolver can tell them from an empty lease table.
    Entries arpEntries() override { return read(arpReads, arp).value_or(Entries{}); }

    void hold() {
        std::lock_guard lock(mutex);
        held = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        cv.notify_all();
    }
    bool waitForReader(int reads) {
        return test::eventually([&] {
            std::lock_guard lock(mutex);
            return readers >= reads;
        }, std::chrono::seconds(10));
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    int readers = 0;
    int dhcpReads = 0, arpReads = 0;
    std::optional<Entries> dhcp;  // nullopt: the leases cannot be read
    std::optional<Entries> arp;

private:
    // Counts the read before it waits, so a held lookup already shows in the counters. The table
    // is copied after the wait, so one that is set during the hold is what the held lookup
    // returns.
    std::optional<Entries> read(int& counter, const std::optional<Entries>& table) {
        std::unique_lock lock(mutex);
        ++counter;
        ++readers;
        cv.wait(lock, [&] { return !held; });
        return table;
    }
};

TEST(VirtualMachineIPResolverTests, CallsDuringARunningLookupShareIt) {
    auto source = std::make_shared<FakeSource>();
    source->dhcp = Entries{{kMAC, "192.168.64.7"}};
    VirtualMachineIPResolver resolver(source);
    source->hold();
    auto first = std::async(std::launch::async, [&] { return resolver.resolve(kMAC, ResolverStrategy::dhcp); });
    // Joiners may start only once the first lookup is inside the source; an earlier one could
    // begin the lookup itself and read the ARP table, which is unset here.
    ASSERT_TRUE(source->waitForReader(1));
    std::vector<std::future<std::optional<std::string>>> joiners;
    for (int i = 0; i < 3; ++i) {
        // The strategy of a joiner does not matter: it takes the running result.
        joiners.push_back(std::async(std::launch::async, [&] { return resolver.resolve(kMAC, ResolverStrategy::arp); }));
    }
    // Releasing sooner could let a late joiner find no running lookup and start its own, which
    // would raise arpReads above 0.
    ASSERT_TRUE(test::eventually([&] { return resolver.waitingCallers() == 3; }, std::chrono::seconds(10)));
    source->release();
    EXPECT_EQ(first.get(), "192.168.64.7");
    for (auto& joiner : joiners) EXPECT_EQ(joiner.get(), "192.168.64.7");
    EXPECT_EQ(source->dhcpReads, 1);
    EXPECT_EQ(source->arpReads, 0);

    // Once it has finished, the next call looks again.
    EXPECT_EQ(resolver.resolve(kMAC, ResolverStrategy::dhcp), "192.168.64.7");
    EXPECT_EQ(source->dhcpReads, 2);
}

TEST(VirtualMachineIPResolverTests, MissesFallBackToTheLastAddressFound) {
    auto source = std::make_shared<FakeSource>();
    VirtualMachineIPResolver resolver(source);
    struct Step {
        const char* what;
        std::optional<Entries> leases;
        std::optional<std::string> expected;
    };
    const std::vector<Step> steps = {
        {"lease not written yet", Entries{}, std::nullopt},
        {"leases unreadable before any find", std::nullopt, std::nullopt},
        {"lease of another machine", Entries{{"02:00:00:00:00:01", "192.168.64.2"}}, std::nullopt},
        {"lease found", Entries{{kMAC, "192.168.64.9"}}, "192.168.64.9"},
        {"leases file gone", std::nullopt, "192.168.64.9"},
        {"entry gone", Entries{}, "192.168.64.9"},
        {"new lease", Entries{{kMAC, "192.168.64.12"}}, "192.168.64.12"},
    };
    for (const auto& step : steps) {
        source->dhcp = step.leases;
        EXPECT_EQ(resolver.resolve(kMAC, ResolverStrategy::dhcp), step.expected) << step.what;
    }
}

TEST(VirtualMachineIPResolverTests, EachStrategyReadsOnlyItsTable) {
    auto source = std::make_shared<FakeSource>();
    source->dhcp = Entries{{kMAC, "192.168.64.3"}};
    source->arp = Entries{{kMAC, "10.0.0.8"}};
    VirtualMachineIPResolver resolver(source);
    EXPECT_EQ(resolver.resolve(kMAC, ResolverStrategy::arp), "10.0.0.8");
    EXPECT_EQ(source->dhcpReads, 0);
    EXPECT_EQ(resolver.resolve(kMAC, ResolverStrategy::dhcp), "192.168.64.3");
    EXPECT_EQ(source->arpReads, 1);
}

size_t threadCount() {
    size_t count = 0;
    // On Linux this directory holds one entry per thread of the process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A lookup that never ends (a host source that blocks) holds nobody past
// the time they may wait, and no thread per caller.
TEST(VirtualMachineIPResolverTests, CallersWaitForAHungLookupNoLongerThanTheyMay) {
    using Clock = VirtualMachineIPResolver::Clock;
    auto source = std::make_shared<FakeSource>();
    source->dhcp = Entries{{kMAC, "192.168.64.7"}};
    VirtualMachineIPResolver resolver(source);
    ASSERT_EQ(resolver.resolve(kMAC, ResolverStrategy::dhcp), "192.168.64.7");

    source->hold();
    const size_t before = threadCount();
    // The first of these calls starts the lookup that blocks and the other 19 join it; each stops
    // waiting at its own 50 ms deadline. The bound of 2 seconds leaves room for a slow host.
    for (int i = 0; i < 20; ++i) {
        const auto started = Clock::now();
        // The last address found stands in.
        EXPECT_EQ(resolver.resolve(kMAC, ResolverStrategy::dhcp, started + std::chrono::milliseconds(50)),
                  "192.168.64.7");
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << i;
    }
    // A caller without a deadline stops once it gives up.
    std::atomic<bool> gone{false};
    auto waiting = std::async(std::launch::async, [&] {
        return resolver.resolve(kMAC, ResolverStrategy::dhcp, Clock::time_point::max(), [&] { return gone.load(); });
    });
    // The flag is set only once the caller is waiting, so it has to end a wait in progress rather
    // than be seen on entry.
    ASSERT_TRUE(test::eventually([&] { return resolver.waitingCallers() == 1; }, std::chrono::seconds(10)));
    gone = true;
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "192.168.64.7");
    EXPECT_EQ(resolver.waitingCallers(), 0u);
    // One lookup ran for all of them, on one thread.
    EXPECT_EQ(source->dhcpReads, 2);
    EXPECT_LE(threadCount(), before + 1);

    // The held lookup copies the table after its release, so both it and any later lookup find
    // 192.168.64.8.
    source->dhcp = Entries{{kMAC, "192.168.64.8"}};
    source->release();
    EXPECT_TRUE(test::eventually([&] { return resolver.resolve(kMAC, ResolverStrategy::dhcp) == "192.168.64.8"; },
                                 std::chrono::seconds(10)));
}

TEST(VirtualMachineIPResolverTests, TheStartupLoopEndsWhileALookupHangs) {
    auto source = std::make_shared<FakeSource>();
    VirtualMachineIPResolver resolver(source);
    auto log = std::make_shared<test::CapturedLog>();
    auto logger = std::make_shared<Logger>("test", log);
    source->hold();
    int pauses = 0;
    // The limit of 10 ms per attempt lets thirty attempts on a hung lookup take about 0.3 seconds,
    // as the pause only counts.
    StartupIPLookup::run(
        resolver, kMAC, ResolverStrategy::dhcp, logger,
        [&](std::chrono::seconds) {
            ++pauses;
            return true;
        },
        std::chrono::milliseconds(10));
    EXPECT_EQ(pauses, 30);
    EXPECT_EQ(source->dhcpReads, 1);
    ASSERT_FALSE(log->entries().empty());
    EXPECT_EQ(log->entries().back().message, "did not resolve IP address within retry limit");
    source->release();
}

struct LoopCase {
    const char* name;
    int foundAtLookup;  // 0: never
    bool interruptFirstPause;
    int lookups;
    // One fewer than the lookups when an address is found, since no pause follows the find; a loop
    // that never finds one also pauses after its last lookup, giving 30 and 30.
    int pauses;
    const char* lastMessage;
    LogLevel lastLevel;
};

class StartupIPLookupTests : public ::testing::TestWithParam<LoopCase> {};

TEST_P(StartupIPLookupTests, RetriesOncePerSecondUpToThirtyLookups) {
    const auto& c = GetParam();
    auto source = std::make_shared<FakeSource>();
    VirtualMachineIPResolver resolver(source);
    auto log = std::make_shared<test::CapturedLog>();
    auto logger = std::make_shared<Logger>("test", log);
    int pauses = 0;
    // With foundAtLookup 3, the second pause sees dhcpReads at 2, and 2 + 1 sets the lease just
    // before the third lookup. A pause comes after at least one lookup, so 2 is the lowest number
    // that can match.
    StartupIPLookup::run(resolver, kMAC, ResolverStrategy::dhcp, logger, [&](std::chrono::seconds pause) {
        EXPECT_EQ(pause, std::chrono::seconds(1));
        ++pauses;
        // The lease shows up during the pause before the wanted lookup.
        if (c.foundAtLookup && source->dhcpReads + 1 == c.foundAtLookup) source->dhcp = Entries{{kMAC, "192.168.64.5"}};
        // False reports an interrupted pause, which ends the loop after its first lookup with an
        // error entry.
        return !(c.interruptFirstPause && pauses == 1);
    });
    EXPECT_EQ(source->dhcpReads, c.lookups);
    EXPECT_EQ(pauses, c.pauses);
    auto entries = log->entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, c.lastMessage);
    EXPECT_EQ(entries.back().level, c.lastLevel);
    EXPECT_EQ(log->messages(LogLevel::debug).front(), "resolving IP address; attempt: 1");
    EXPECT_EQ(log->messages(LogLevel::debug).back(), "resolving IP address; attempt: " + std::to_string(c.lookups));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupIPLookupTests,
    ::testing::Values(
        LoopCase{"never", 0, false, 30, 30, "did not resolve IP address within retry limit", LogLevel::warning},
        LoopCase{"third", 3, false, 3, 2, "resolved IP address 192.168.64.5", LogLevel::info},
        LoopCase{"thirtieth", 30, false, 30, 29, "resolved IP address 192.168.64.5", LogLevel::info},
        LoopCase{"interrupted", 0, true, 1, 1, "failed to resolve IP address: the pause was interrupted",
                 LogLevel::error}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tesk
