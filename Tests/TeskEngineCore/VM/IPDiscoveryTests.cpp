// The host's two sources of a guest's address: the ARP tool's table and the
// DHCP lease file, as the simulated network writes them.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <utility>

#include <gtest/gtest.h>

#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/VM/IPResolver.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using platform::VZSettings;

// One line of the ARP tool's output and the two texts parseLine takes from it, address first and
// hardware address second. nullopt means the line yields no entry.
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
    // The incomplete neighbour is kept, but "(incomplete)" is replaced both as key and as hardware
    // address. Such lines all map to one key, so a map can hold at most one of them.
    EXPECT_EQ(entries, (std::map<std::string, ARPEntry>{{"3e:a1:05:00:12:34", {"192.168.64.3", "3e:a1:05:00:12:34"}},
                                                         {"", {"192.168.64.4", ""}}}));
}

// Input of one parser run with either the expected entries or the expected error; when error is
// set the test ignores entries. The name becomes the suffix of the test's name, so it must be
// unique and limited to letters, digits and underscores.
struct LeaseCase {
    const char* name;
    std::string text;
    std::map<std::string, DHCPEntry> entries;
    std::optional<std::string> error;  // the whole message
};

// The id and lease arguments have defaults because most cases leave the identifier and lease lines
// out of their text.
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

// FAIL() returns from the test body instead of throwing, so a parse that wrongly succeeds cannot
// end up in the catch below.
TEST_P(LeaseFileTest, Parses) {
    const auto& c = GetParam();
    if (c.error) {
        try {
            DHCPParser::parseDHCPdLeases(c.text);
            FAIL() << "parsed";
        } catch (const DHCPParseError& e) {
            EXPECT_EQ(e.errorMessage(), *c.error);
            // what() returns a char pointer, so the characters need EXPECT_STREQ; EXPECT_EQ would
            // compare the two addresses.
            EXPECT_STREQ(e.what(), c.error->c_str());
        }
    } else {
        EXPECT_EQ(DHCPParser::parseDHCPdLeases(c.text), c.entries);
    }
}

// Shared by the plain case and the one with a fault behind it; the final newline puts the appended
// "oops" on a line of its own. The parser drops the "1," from hw_address but keeps it in
// identifier, and the lease stays the text "0x65".
const std::string kBlock = "{\n\tname=vm\n\tip_address=192.168.64.3\n\thw_address=1,3e:a1:5:0:12:34\n"
                           "\tidentifier=1,3e:a1:5:0:12:34\n\tlease=0x65\n}\n";

// Blocks are keyed by the padded lower-case address, so in LaterBlockWins both spellings meet and
// the second block replaces the first, keeping its own upper-case hwAddress. In "==name==x"
// leading equals signs are skipped and the next one separates, giving name the value "=x";
// "=value" has no separator left and fails. A block needs at least one line between its braces. An
// empty line between two blocks makes the next "{" an error, while one at the end of the text is
// accepted. Any error discards the blocks already parsed.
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
    // The process id in the folder's name keeps test processes running side by side apart, and
    // remove_all clears what an earlier process with the same id left behind. Neither the lease
    // file nor the ARP table is created here; tests rely on the lease file being absent at first.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ip-discovery-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        settings = VZSettings::fromJSON(nlohmann::json::object());
        settings.dhcpLeasesFile = dir / "dhcpd_leases";
        settings.arpTableFile = dir / "arp-table";
        // The script exits with 2 unless its first argument is -an, so the tests also pin the flag
        // the resolver passes. This call comes last because it also publishes the settings, which
        // must hold both paths by then.
        useTool("#!/bin/sh\n[ \"$1\" = -an ] || exit 2\ncat '" + settings.arpTableFile.string() + "'\n");
    }
    // The override is static state that would outlive this fixture and point later tests at a
    // deleted folder.
    void TearDown() override {
        VZSettings::setOverride(std::nullopt);
        fs::remove_all(dir);
    }
    // Installs the script as the ARP tool. It must be marked executable before the resolver can
    // start it, and setOverride follows because the resolver is given no settings by its callers
    // here. Tests that edit settings directly call setOverride themselves.
    void useTool(const std::string& script) {
        settings.arpTool = dir / "arp";
        test::writeFile(settings.arpTool, script);
        ::chmod(settings.arpTool.c_str(), 0755);
        VZSettings::setOverride(settings);
    }
    // The parse result is dereferenced unchecked, so pass only well-formed addresses.
    platform::VZMACAddress mac(const char* text) { return *platform::VZMACAddress::fromString(text); }

    fs::path dir;
    VZSettings settings;
};

// Addresses are handed out in order, .2 to the first machine and .3 to the second. The lease file
// drops leading zeros, so hwAddress reads a:1:2:3:4:5 while the key is the padded
// 0a:01:02:03:04:05.
TEST_F(HostSources, LeasesOfTheSimulatedNetwork) {
    const auto ip = platform::VZSimulatedNetwork::recordLease("first", mac("0a:01:02:03:04:05"), settings);
    platform::VZSimulatedNetwork::recordLease("second", mac("0a:00:00:00:00:0f"), settings);
    auto entries = IPResolver().getDHCPEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("0a:01:02:03:04:05").name, "first");
    EXPECT_EQ(entries.at("0a:01:02:03:04:05").hwAddress, "a:1:2:3:4:5");
    EXPECT_EQ(entries.at("0a:01:02:03:04:05").ipAddress, ip);
    EXPECT_EQ(ip, "192.168.64.2");
    EXPECT_EQ(entries.at("0a:00:00:00:00:0f").name, "second");
    EXPECT_EQ(entries.at("0a:00:00:00:00:0f").ipAddress, "192.168.64.3");
}

TEST_F(HostSources, LeaseFileErrorsAreRaised) {
    EXPECT_THROW(IPResolver().getDHCPEntries(), std::system_error);  // missing
    // The block is well formed and only its bytes are at fault, since 0xff never occurs in UTF-8.
    // It therefore counts as a file error, whereas the empty block below is a parse error.
    test::writeFile(settings.dhcpLeasesFile, "{\nname=\xff\xfe\n}\n");
    EXPECT_THROW(IPResolver().getDHCPEntries(), std::system_error);  // not UTF-8
    test::writeFile(settings.dhcpLeasesFile, "{\n}\n");
    EXPECT_THROW(IPResolver().getDHCPEntries(), DHCPParseError);
}

// recordARPEntry fills the table file, and getARPEntries sees it only through the script that
// prints it, so this covers running the tool as well as parsing.
TEST_F(HostSources, ARPEntriesOfTheSimulatedNetwork) {
    const auto ip = platform::VZSimulatedNetwork::recordARPEntry(mac("0a:01:02:03:04:05"), "en0", settings);
    auto entries = IPResolver().getARPEntries();
    ASSERT_EQ(entries.count("0a:01:02:03:04:05"), 1u);
    EXPECT_EQ(entries.at("0a:01:02:03:04:05").ipAddress, ip);
}

// What a process of the engine's user (or, for the other users' rows, of
// someone else) can do to the state's files and directory. A read of the
// leases ends at once with the file error; a writer either heals the file or
// fails within the configured lock wait.
TEST_F(HostSources, EveryAttackOnTheStateIsABoundedMiss) {
    // A level below the test folder, so that a row can replace the whole directory or change its
    // mode while the tool and the elsewhere folder stay untouched.
    const fs::path net = dir / "net";
    settings.dhcpLeasesFile = net / "dhcpd_leases";
    // Short, so that the row with the held lock runs into its timeout well inside the five seconds
    // allowed further down.
    settings.networkLockWait = std::chrono::milliseconds(200);
    VZSettings::setOverride(settings);
    const fs::path elsewhere = dir / "elsewhere";
    const std::string good = "{\n\tname=x\n\tip_address=192.168.64.9\n\thw_address=1,a:0:0:0:0:9\n}\n";
    int heldLock = -1;
    struct Row {
        const char* what;
        bool needsRoot;
        std::function<void()> attack;
        // A value of -1 means the read succeeds and returns the one lease recorded beforehand.
        int readError;   // errno of the read; 0: DHCPParseError
        int writeError;  // errno of the writer; 0: it records the lease
    };
    // Where writeError is 0 the writer must replace the bad file and leave a readable one. The
    // directory rows expect the same errno from reader and writer, because neither may use such a
    // directory; the sticky bit in 01777 does not make it acceptable.
    const std::vector<Row> rows = {
        {"oversized sparse file", false,
         [&] { ASSERT_EQ(::truncate(settings.dhcpLeasesFile.c_str(), off_t(1) << 30), 0); }, EFBIG, 0},
        {"FIFO", false,
         [&] {
             // Opening a FIFO for reading normally waits for a writer, which is the case the time
             // limit on the read exists for.
             fs::remove(settings.dhcpLeasesFile);
             ASSERT_EQ(::mkfifo(settings.dhcpLeasesFile.c_str(), 0600), 0);
         },
         EINVAL, 0},
        {"link to another file", false,
         [&] {
             fs::remove(settings.dhcpLeasesFile);
             // The link leads to a valid lease file, so the expected ELOOP comes from the link
             // itself and not from the content.
             fs::create_symlink(elsewhere / "dhcpd_leases", settings.dhcpLeasesFile);
         },
         ELOOP, 0},
        {"second name of another file", false,
         [&] {
             fs::remove(settings.dhcpLeasesFile);
             // Both names share one file, so a writer changing it in place would alter the copy in
             // elsewhere, which is compared at the end of each row.
             fs::create_hard_link(elsewhere / "dhcpd_leases", settings.dhcpLeasesFile);
         },
         EPERM, 0},
        {"malformed block", false, [&] { test::writeFile(settings.dhcpLeasesFile, good + "{\ngarbage\n}\n"); }, 0, 0},
        {"lock held", false,
         [&] {
             // flock belongs to the open file description, so this descriptor blocks the writer
             // even within the same process. The read expects success, as it does not wait for the
             // lock.
             heldLock = ::open((net / "dhcpd_leases.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_EQ(::flock(heldLock, LOCK_EX), 0);
         },
         -1, ETIMEDOUT},
        {"directory swapped for a link", false,
         [&] {
             fs::remove_all(net);
             fs::create_directory_symlink(elsewhere, net);
         },
         ELOOP, ELOOP},
        {"directory writable by every user", false, [&] { ::chmod(net.c_str(), 01777); }, EPERM, EPERM},
        {"directory of another user", true, [&] { ASSERT_EQ(::chown(net.c_str(), 65534, 65534), 0); }, EPERM, EPERM},
    };
    for (const auto& row : rows) {
        if (row.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(row.what);
        // Every row starts from fresh directories. After the row that swaps net for a link,
        // remove_all deletes the link and not its target.
        fs::remove_all(net);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        test::writeFile(elsewhere / "dhcpd_leases", good);
        // Creates net along with the lease file that the row then damages.
        platform::VZSimulatedNetwork::recordLease("before", mac("0a:00:00:00:00:01"), settings);
        row.attack();
        // Bounded: a read that blocked would never come back.
        auto read = std::async(std::launch::async, [] { return IPResolver().getDHCPEntries(); });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // The future's destructor waits for its thread, so a stuck read would hang the test
            // even after the failure is reported. Opening the FIFO for writing releases the
            // reader, and O_NONBLOCK keeps this open from blocking when there is none.
            int unblock = ::open(settings.dhcpLeasesFile.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << "the read blocked";
            if (unblock >= 0) ::close(unblock);
        }
        if (row.readError > 0) {
            try {
                read.get();
                ADD_FAILURE() << "read without an error";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), row.readError) << e.what();
            }
        } else if (row.readError == 0) {
            EXPECT_THROW(read.get(), DHCPParseError);
        } else {
            EXPECT_EQ(read.get().size(), 1u);
        }
        const auto started = std::chrono::steady_clock::now();
        try {
            platform::VZSimulatedNetwork::recordLease("after", mac("0a:00:00:00:00:02"), settings);
            EXPECT_EQ(row.writeError, 0) << "recorded";
            // Inside the try on purpose: a system_error from this read is compared with a
            // writeError of 0 and so fails the row too.
            EXPECT_EQ(IPResolver().getDHCPEntries().count("0a:00:00:00:00:02"), 1u);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), row.writeError) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        // Nothing outside the directory changed.
        EXPECT_EQ(test::readFile(elsewhere / "dhcpd_leases"), good);
        // Closing the descriptor releases the lock, and the exchange resets it to -1 so that later
        // rows do not close it again.
        if (heldLock >= 0) ::close(std::exchange(heldLock, -1));
    }
}

// Unlike the lease file, whose errors are raised, a broken ARP tool only leads to an empty result.
TEST_F(HostSources, AFailingMissingOrForeignARPToolGivesNothing) {
    platform::VZSimulatedNetwork::recordARPEntry(mac("0a:01:02:03:04:05"), "en0", settings);
    // The tool prints a valid table before it exits with 1, so the output must be discarded
    // because of the exit status.
    useTool("#!/bin/sh\ncat '" + settings.arpTableFile.string() + "'\necho 'arp: failed' >&2\nexit 1\n");
    EXPECT_TRUE(IPResolver().getARPEntries().empty());
    // The Linux tool's table has no ifscope column.
    useTool("#!/bin/sh\necho '? (192.168.1.1) at 52:54:00:12:34:56 [ether] on eth0'\n");
    EXPECT_TRUE(IPResolver().getARPEntries().empty());
    // Set without useTool, which would create the file.
    settings.arpTool = dir / "no-such-tool";
    VZSettings::setOverride(settings);
    EXPECT_TRUE(IPResolver().getARPEntries().empty());
}

}  // namespace
}  // namespace tesk
