/*
 * Runs the runner as a separate process and checks what can be seen of it from outside: RPC
 * replies, log text, its socket, its lock on the config, guest events and the exit status. The
 * base fixture makes the bundle vm1, and the tests write the simulated platform's settings before
 * they start the runner. The process comes from serve or from the harness, calls name a method by
 * its full path, and endWith or a plain wait gives the exit status. Since the runner works on its
 * own time, changes of state are polled with eventually or waitForLog.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <utility>

#include <gtest/gtest.h>

#include "Integration/Runner/RunnerHarness.hpp"
#include "Platform/Virtualization/VZMACAddress.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "api.pb.h"
#include "runvz.pb.h"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// gRPC status codes in their numeric form, as RPCResult::code carries them.
constexpr int kOK = 0, kDeadlineExceeded = 4, kUnimplemented = 12, kInternal = 13, kFailedPrecondition = 9;

// symlink_status does not follow a link, so a dangling link at the path still counts as present.
bool gone(const fs::path& path) { return !fs::exists(fs::symlink_status(path)); }

// An empty response is a valid message with no fields set and gives an empty address. A response
// that does not parse is recorded as a failure, but the caller still gets a string to compare.
std::string infoIP(const RPCResult& result) {
    RunVZInfo info;
    EXPECT_TRUE(info.ParseFromString(result.response));
    return info.ip();
}

// The result is raw protobuf, which may hold zero bytes. RunnerHarness::call turns it into hex
// before it becomes a program argument.
std::string repartitionRequest(uint64_t size) {
    RunVZRepartitionRequest request;
    request.set_disk_size_gb(size);
    return request.SerializeAsString();
}

class RunnerAPITests : public ::testing::Test {
protected:
    void SetUp() override { runner.makeBundle("vm1"); }

    std::string macAddress() {
        return json::parse(readFile(runner.bundle("vm1") / "config.json")).value("macAddress", "");
    }
    // The first address a fresh simulated network gives.
    std::string expectedIP() { return "192.168.64.2"; }
    // Returns only after the log shows that the runner listens, so the caller can make calls at
    // once. A runner that never gets there is recorded as a failure and still returned. The
    // harness keeps only a weak reference, so the test has to hold on to the result.
    std::shared_ptr<ChildProcess> serve(std::vector<std::string> args = {"vm1", "--disable-graphical-console"}) {
        auto process = runner.start(args);
        EXPECT_TRUE(runner.waitServing()) << process->stderrText() << runner.log();
        return process;
    }
    // Each poll reads the whole report again, so an event written before this call counts too.
    bool waitForGuestEvent(const std::string& kind, std::chrono::milliseconds limit = seconds(20)) {
        return eventually([&] {
            for (const auto& event : runner.guestEvents("vm1"))
                if (event.value("event", "") == kind) return true;
            return false;
        }, limit);
    }
    // Uses the first boot event in the report. No value means that no guest has booted yet, which
    // callers must tell apart from false, a boot outside recovery.
    std::optional<bool> bootedInRecovery() {
        for (const auto& event : runner.guestEvents("vm1"))
            if (event.value("event", "") == "boot") return event.value("recovery", false);
        return std::nullopt;
    }
    // When the process does not end in time, the failure is recorded here and the caller gets a
    // default result, so the rest of the test still runs.
    ProcessResult endWith(ChildProcess& process, int sig = SIGTERM) {
        EXPECT_TRUE(process.signal(sig));
        auto ended = process.wait(seconds(20));
        EXPECT_TRUE(ended) << "the runner did not end";
        return ended.value_or(ProcessResult{});
    }

    // GoogleTest builds a new fixture for each test, so no two tests share a harness.
    RunnerHarness runner;
};

TEST_F(RunnerAPITests, ConsoleOnAHeadlessRunnerAndUnknownMethods) {
    runner.writePlatformSettings({{"guest", {{"tools", false}}}});
    auto process = serve();
    auto console = runner.call("vm1", "/RunVZService/Console");
    EXPECT_EQ(console.code, kFailedPrecondition);
    EXPECT_EQ(console.details, "graphical console is disabled");
    // Near misses: a method that does not exist, a known one in the wrong case, and a known one
    // under another service's name. Matching has to be exact.
    for (const char* path : {"/RunVZService/Nope", "/RunVZService/stop", "/VirtualMachineService/Stop"}) {
        EXPECT_EQ(runner.call("vm1", path).code, kUnimplemented) << path;
    }
    EXPECT_EQ(endWith(*process).status, 0);
}

TEST_F(RunnerAPITests, InfoFindsALateNATLease) {
    // The lease comes 4000 ms late, so the first Info is answered while there is no address. The
    // polling below has 30 seconds, well beyond that delay.
    runner.writePlatformSettings({{"guest", {{"tools", false}}}, {"leaseDelayMs", 4000}});
    auto process = serve();
    // Has to come straight after serve: once the lease is there, Info no longer returns an empty
    // address.
    EXPECT_EQ(infoIP(runner.call("vm1", "/RunVZService/Info")), "");
    const std::string expected = expectedIP();
    EXPECT_TRUE(eventually([&] { return infoIP(runner.call("vm1", "/RunVZService/Info")) == expected; }, seconds(30)));
    EXPECT_TRUE(runner.waitForLog("resolved IP address " + expected)) << runner.log();
    EXPECT_TRUE(runner.waitForLog("Info being returned with: " + expected));
    EXPECT_EQ(endWith(*process).status, 0);
}

TEST_F(RunnerAPITests, InfoOfABridgedMachineReadsTheARPTable) {
    const fs::path arpTable = runner.root() / "arp-table.txt";
    const fs::path arpTool = runner.root() / "arp";
    // The script prints whatever the table file holds at that moment. The test does not create the
    // table, so cat fails until the file exists, and the polling below rides that out.
    writeFile(arpTool, "#!/bin/sh\nexec cat '" + arpTable.string() + "'\n");
    ::chmod(arpTool.c_str(), 0755);
    // The lease file is pointed at a path that does not exist, which leaves the ARP table as the
    // source of the address.
    runner.writePlatformSettings({{"guest", {{"tools", false}}},
                                  {"bridgedInterfaces", {{{"identifier", "en0"}, {"localizedDisplayName", "Ethernet"}}}},
                                  {"arpTool", arpTool.string()},
                                  {"arpTableFile", arpTable.string()},
                                  {"dhcpLeasesFile", (runner.root() / "no-leases-here").string()}});
    auto process = serve({"vm1", "--disable-graphical-console", "--net-interface", "en0"});
    const std::string expected = expectedIP();
    EXPECT_TRUE(eventually([&] { return infoIP(runner.call("vm1", "/RunVZService/Info")) == expected; }, seconds(30)))
        << readFile(arpTable) << runner.log();
    // Had a lease been written after all, the address could have come from there and the check
    // above would prove nothing about ARP.
    EXPECT_FALSE(fs::exists(runner.root() / "no-leases-here"));
    EXPECT_EQ(endWith(*process).status, 0);
}

// Nothing prepared and no tool named: the simulated host's own ARP tool
// prints the table the bridged machine's line went into.
TEST_F(RunnerAPITests, InfoOfABridgedMachineWithTheStandInsDefaults) {
    runner.writePlatformSettings({{"guest", {{"tools", false}}},
                                  {"bridgedInterfaces", {{{"identifier", "en0"}, {"localizedDisplayName", "Ethernet"}}}}});
    auto process = serve({"vm1", "--disable-graphical-console", "--net-interface", "en0"});
    EXPECT_TRUE(eventually([&] { return infoIP(runner.call("vm1", "/RunVZService/Info")) == expectedIP(); }, seconds(30)))
        << runner.log();
    EXPECT_TRUE(runner.waitForLog("resolved IP address " + expectedIP())) << runner.log();
    EXPECT_EQ(endWith(*process).status, 0);
}

// Linux lists one entry per thread under the process's task directory. With the error_code
// overloads, a process that has gone gives 0 or a partial count and does not throw.
size_t threadsOf(pid_t pid) {
    size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

// Each row does one thing to the runner's lease file or its directory. Every
// Info still answers within its deadline with the address found before, the
// runner's threads do not pile up, and its log says what is wrong.
TEST_F(RunnerAPITests, InfoAnswersInTimeWhateverIsDoneToTheLeaseFile) {
    // The 300 ms wait for the lock stays well below the 2 second deadline of the calls in the
    // loop. The last row's log text quotes this number, so the two must change together.
    runner.writePlatformSettings({{"guest", {{"tools", false}}}, {"networkLockWaitMs", 300}});
    auto process = serve();
    const fs::path net = runner.dataHome() / "tesk-platform" / "network";
    const fs::path leases = net / "dhcpd_leases";
    // The address must be known before the first row, because the rows check that it outlives the
    // damage.
    ASSERT_TRUE(eventually([&] { return infoIP(runner.call("vm1", "/RunVZService/Info")) == expectedIP(); }, seconds(30)))
        << runner.log();
    // Shared by the last row, which takes the lock, and the clean-up in the loop, which closes it;
    // -1 means that no lock is held.
    int heldLock = -1;
    struct Row {
        const char* what;
        // Such a row is skipped unless the tests run as root, since giving a directory to another
        // user needs that.
        bool needsRoot;
        std::function<void()> attack;
        std::string logged;
    };
    // An ASSERT inside one of these lambdas leaves only the lambda: the failure is recorded, but
    // the row goes on. The first row grows the file to 1 << 30 = 1073741824 bytes, 1024 times the
    // limit of 1048576 in the expected log text. As the file is sparse, this takes almost no disk
    // space.
    const std::vector<Row> rows = {
        {"oversized sparse file", false, [&] { ASSERT_EQ(::truncate(leases.c_str(), off_t(1) << 30), 0); },
         "is larger than 1048576 bytes"},
        {"FIFO", false,
         [&] {
             // mkfifo fails on a path that exists, so the lease file has to go first. A plain
             // blocking open for reading would hang on the FIFO for want of a writer.
             fs::remove(leases);
             ASSERT_EQ(::mkfifo(leases.c_str(), 0666), 0);
         },
         leases.string() + " is not a regular file"},
        {"malformed block", false,
         [&] {
             // The good lease stays in front of the broken block, so the file is only partly
             // wrong.
             std::string text = readFile(leases);
             writeFile(leases, text + "{\nnot a lease\n}\n");
         },
         "Invalid DHCP lease line format: not a lease"},
        {"directory swapped for a link", false,
         [&] {
             // The files can still be reached under the same path; all that changes is that the
             // directory is now a link.
             fs::rename(net, net.string() + ".real");
             fs::create_directory_symlink(net.string() + ".real", net);
         },
         net.string() + " is a link"},
        {"directory of another user", true,
         [&] {
             // Mode 0755 still lets others enter and read the directory, so the owner is what
             // stands out as wrong.
             ASSERT_EQ(::chown(net.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod(net.c_str(), 0755), 0);
         },
         net.string() + " belongs to another user"},
        {"lock held while the machine restarts", false,
         [&] {
             // flock works on a read-only descriptor. The lock belongs to this open file and lasts
             // until the clean-up below closes it.
             heldLock = ::open((net / "dhcpd_leases.lock").c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_GE(heldLock, 0);
             ASSERT_EQ(::flock(heldLock, LOCK_EX), 0);
             // Restarted only once the lock is held, so the new machine meets a locked lease file.
             // The restart has to succeed all the same.
             auto restarted = runner.call("vm1", "/RunVZService/Restart");
             ASSERT_EQ(restarted.code, kOK) << restarted.details;
         },
         "stayed locked by another process for 300 ms"},
    };
    const size_t first = threadsOf(process->pid());
    for (const auto& row : rows) {
        if (row.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(row.what);
        const size_t before = threadsOf(process->pid());
        row.attack();
        auto slowest = std::chrono::steady_clock::duration::zero();
        for (int i = 0; i < 10; ++i) {
            // The time includes starting the Python caller, so it is only printed. The deadline is
            // enforced by the 2.0 passed to call: an answer that comes too late fails the check
            // for kOK.
            const auto started = std::chrono::steady_clock::now();
            auto info = runner.call("vm1", "/RunVZService/Info", {}, 2.0);
            slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
            ASSERT_EQ(info.code, kOK) << info.details;
            EXPECT_EQ(infoIP(info), expectedIP());
        }
        EXPECT_TRUE(runner.waitForLog(row.logged, seconds(10))) << runner.log();
        const size_t after = threadsOf(process->pid());
        std::cout << "[ row ] " << row.what << ": threads " << before << " -> " << after << ", slowest Info "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms (deadline 2000)"
                  << std::endl;
        // Ten calls were made, so one thread left behind per Info would show as +10, well over the
        // slack of 3.
        EXPECT_LE(after, before + 3);

        // Put right: the next lease the machine gets is found again.
        if (heldLock >= 0) ::close(std::exchange(heldLock, -1));
        // After the link row, the first call removes just the link and the second the real
        // directory behind it. After the other rows the second finds nothing, which is not an
        // error.
        fs::remove_all(net);
        fs::remove_all(net.string() + ".real");
        auto restarted = runner.call("vm1", "/RunVZService/Restart");
        ASSERT_EQ(restarted.code, kOK) << restarted.details;
        // Info may still answer with the address it remembers, so only the file itself shows that
        // a new lease was written.
        ASSERT_TRUE(eventually([&] { return fs::exists(leases); }, seconds(20))) << runner.log();
        EXPECT_EQ(infoIP(runner.call("vm1", "/RunVZService/Info")), expectedIP());
    }
    // Six rows that each add 3 threads would pass the check in the loop and still leave 18 behind.
    // Comparing with the count before the first row limits the total to 3.
    EXPECT_LE(threadsOf(process->pid()), first + 3);
    EXPECT_EQ(endWith(*process).status, 0);
}

TEST_F(RunnerAPITests, StopAnswersThenEndsTheRunner) {
    runner.writePlatformSettings({{"guest", {{"tools", false}}}});
    auto process = serve();
    auto stop = runner.call("vm1", "/RunVZService/Stop");
    EXPECT_EQ(stop.code, kOK) << stop.details;
    EXPECT_EQ(stop.response, "");
    // No signal is sent here: the runner has to end by itself after it has answered Stop.
    auto ended = process->wait(seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_TRUE(gone(runner.socketPath("vm1")));
    EXPECT_FALSE(runner.configLocked("vm1"));
    EXPECT_NE(runner.log().find("stopping VM"), std::string::npos);
}

TEST_F(RunnerAPITests, RestartComesBackOutOfRecovery) {
    runner.writePlatformSettings({{"guest", {{"tools", false}}}});
    auto process = serve({"vm1", "--disable-graphical-console", "--recovery"});
    // The first boot must be seen before Restart, or its report could be replaced before the test
    // has read it.
    ASSERT_TRUE(eventually([&] { return bootedInRecovery().has_value(); }, seconds(20)));
    EXPECT_EQ(bootedInRecovery(), true);
    auto restart = runner.call("vm1", "/RunVZService/Restart");
    EXPECT_EQ(restart.code, kOK) << restart.details;
    // The new guest starts its report afresh once it boots.
    EXPECT_TRUE(eventually([&] { return bootedInRecovery() == false; }, seconds(20)));
    EXPECT_TRUE(runner.waitForLog("Successfully restarted VM"));
    // The config stays locked across the restart, so the bundle still counts as in use.
    EXPECT_TRUE(runner.configLocked("vm1"));
    EXPECT_EQ(endWith(*process).status, 0);
}

TEST_F(RunnerAPITests, AFailedRestartLeavesTheRunnerServing) {
    runner.writePlatformSettings({{"guest", {{"tools", false}}}});
    const fs::path extra = runner.root() / "extra.img";
    writeFile(extra, std::string(4096, '\0'));
    auto process = serve({"vm1", "--disable-graphical-console", "--attach-disk", extra.string()});
    // The disk is there when the runner starts and gone when it restarts, so building the machine
    // a second time fails.
    fs::remove(extra);
    auto restart = runner.call("vm1", "/RunVZService/Restart");
    EXPECT_EQ(restart.code, kInternal);
    // The caller gets a general text that does not name the missing disk.
    EXPECT_EQ(restart.details, "unknown error processing request");
    EXPECT_EQ(runner.call("vm1", "/RunVZService/Info").code, kOK);
    EXPECT_TRUE(runner.configLocked("vm1"));
    EXPECT_EQ(endWith(*process).status, 0);
}

// One guest behaviour and the reply it must lead to. The guest object goes into the platform
// settings as it is; when it does not mention tools, the test takes them as present.
struct RepartitionCase {
    const char* name;
    json guest;
    int code;
    const char* details;
};

// The base fixture is already a ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class RunnerRepartitionTests : public RunnerAPITests, public ::testing::WithParamInterface<RepartitionCase> {};

TEST_P(RunnerRepartitionTests, RepliesWithTheGuestsOutcome) {
    const auto& c = GetParam();
    runner.writePlatformSettings({{"guest", c.guest}});
    auto process = serve();
    // Without this wait the 3 second deadline below would also have to cover the guest's boot, and
    // a slow boot would look like a silent guest.
    if (c.guest.value("tools", true)) {
        ASSERT_TRUE(waitForGuestEvent("sent")) << "the guest tools never spoke";
    }
    auto reply = runner.call("vm1", "/RunVZService/Repartition", repartitionRequest(80), 3);
    EXPECT_EQ(reply.code, c.code) << reply.details;
    EXPECT_EQ(reply.details, c.details);
    // Whatever became of the repartition, the runner must still answer other calls.
    EXPECT_EQ(runner.call("vm1", "/RunVZService/Info").code, kOK);
    // In the silent case the guest has never replied. That open request must not hold up the end,
    // so the limit is 8 seconds here, although endWith would wait for 20.
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(endWith(*process).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, seconds(8));
}

// The case's name becomes the last part of the test name, as in
// Cases/RunnerRepartitionTests.RepliesWithTheGuestsOutcome/SilentGuest. GoogleTest needs it to be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerRepartitionTests,
    ::testing::Values(RepartitionCase{"Success", {{"tools", true}}, kOK, ""},
                      RepartitionCase{"GuestFails",
                                      {{"tools", true}, {"repartitionMessage", "Failed"}},
                                      kInternal,
                                      "Failed to repartition VM"},
                      RepartitionCase{"SilentGuest",
                                      {{"tools", true}, {"repartitionReplies", 0}},
                                      kDeadlineExceeded,
                                      "Deadline Exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerAPITests, AStaleSocketIsReplacedByAnOwnerOnlyOne) {
    runner.writePlatformSettings({{"guest", {{"tools", false}}}});
    // No runner has run yet, so the directory for the socket is made by hand. Binding a Unix
    // socket fails while any file has its path, so the runner must clear this one away first.
    fs::create_directories(runner.runDir());
    writeFile(runner.socketPath("vm1"), "left by a crashed runner");
    auto process = serve();
    struct stat st {};
    // lstat looks at the path itself, so a link that leads to a socket would not pass.
    ASSERT_EQ(::lstat(runner.socketPath("vm1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Linux asks for write permission to connect to a Unix socket, so with 0600 other ordinary
    // users cannot call the runner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(runner.call("vm1", "/RunVZService/Info").code, kOK);
    EXPECT_EQ(endWith(*process).status, 0);
    EXPECT_TRUE(gone(runner.socketPath("vm1")));
}

// The runner as a windowed application, watched and driven through the
// window stand-in's hooks.
class RunnerWindowTests : public RunnerAPITests {
protected:
    void SetUp() override {
        RunnerAPITests::SetUp();
        // This also creates the tesk-platform directory, so it has to come before the FIFO and
        // appkit.json are put there.
        runner.writePlatformSettings({{"guest", {{"tools", false}}}});
        fifo = runner.dataHome() / "tesk-platform" / "control.fifo";
        snapshot = runner.dataHome() / "tesk-platform" / "snapshot.json";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        writeFile(runner.dataHome() / "tesk-platform" / "appkit.json",
                  json{{"snapshotFile", snapshot.string()}, {"controlFIFO", fifo.string()}}.dump());
    }
    // Open windows in the latest picture; nullopt before the first one.
    std::optional<int> openWindows() {
        // Parsing without exceptions turns an empty or half-written picture into a value that is
        // no object. The result is then nullopt, and a caller that polls simply tries again.
        auto picture = json::parse(readFile(snapshot), nullptr, false);
        if (!picture.is_object() || !picture.contains("windows")) return std::nullopt;
        int open = 0;
        for (const auto& window : picture["windows"]) open += window.value("open", false) ? 1 : 0;
        return open;
    }
    // A non-blocking open for writing fails while nobody reads the FIFO, so it is retried until
    // the runner has opened its end. A blocking open could hang the test for good. Returns false
    // when no reader comes within 20 seconds or the line is not written whole.
    bool control(const std::string& command) {
        int fd = -1;
        eventually([&] {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        }, seconds(20));
        if (fd < 0) return false;
        std::string line = command + "\n";
        bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
        ::close(fd);
        return ok;
    }
    // The titles of the windows in the latest picture.
    std::vector<std::string> titles() {
        auto picture = json::parse(readFile(snapshot), nullptr, false);
        std::vector<std::string> out;
        if (!picture.is_object() || !picture.contains("windows")) return out;
        for (const auto& window : picture["windows"]) out.push_back(window.value("title", ""));
        return out;
    }
    fs::path fifo, snapshot;
};

TEST_F(RunnerWindowTests, ARestartedMachineShowsAsRunningAgain) {
    auto process = serve({"vm1"});
    const std::vector<std::string> running{"Tesk Engine | vm1 | Running"};
    // The window opens with the console.
    ASSERT_EQ(runner.call("vm1", "/RunVZService/Console").code, kOK);
    ASSERT_TRUE(eventually([&] { return titles() == running; }, seconds(10))) << readFile(snapshot);
    auto restart = runner.call("vm1", "/RunVZService/Restart");
    EXPECT_EQ(restart.code, kOK) << restart.details;
    // The title was the same before the restart, so without this wait the next check could pass on
    // the old picture.
    ASSERT_TRUE(runner.waitForLog("Successfully restarted VM"));
    EXPECT_TRUE(eventually([&] { return titles() == running; }, seconds(10))) << readFile(snapshot);
    EXPECT_EQ(endWith(*process).status, 0);
}

TEST_F(RunnerWindowTests, ConsoleOpensThenClosesTheWindow) {
    auto process = serve({"vm1"});
    // Before the first picture openWindows gives nullopt, which does not equal 0, so this also
    // waits for the first picture. Each Console call then flips the window: 0, 1, 0.
    EXPECT_TRUE(eventually([&] { return openWindows() == 0; }, seconds(10))) << readFile(snapshot);
    EXPECT_EQ(runner.call("vm1", "/RunVZService/Console").code, kOK);
    EXPECT_TRUE(eventually([&] { return openWindows() == 1; }, seconds(10))) << readFile(snapshot);
    EXPECT_EQ(runner.call("vm1", "/RunVZService/Console").code, kOK);
    EXPECT_TRUE(eventually([&] { return openWindows() == 0; }, seconds(10))) << readFile(snapshot);
    EXPECT_EQ(endWith(*process).status, 0);
}

TEST_F(RunnerWindowTests, QuittingStopsTheMachineInOrder) {
    auto process = serve({"vm1", "--enable-full-ui"});
    ASSERT_TRUE(control("quit"));
    auto ended = process->wait(seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_NE(runner.log().find("VM vm1 stopped"), std::string::npos);
    EXPECT_FALSE(runner.configLocked("vm1"));
    EXPECT_TRUE(gone(runner.socketPath("vm1")));
}

// Registration with the engine server, over its socket.
class RunnerRegistrationTests : public RunnerAPITests {
protected:
    void SetUp() override {
        RunnerAPITests::SetUp();
        runner.writePlatformSettings({{"guest", {{"tools", false}}}});
    }
};

TEST_F(RunnerRegistrationTests, RegistersOnceWithTheToken) {
    // Has to exist before the runner starts, since its constructor waits until it is ready. It is
    // given the runner's socket path so that it can note whether the runner was listening.
    RegistrationRecorder engine(runner.root(), runner.socketPath("vm1"));
    auto process = runner.start({"vm1", "--disable-graphical-console"},
                                {{"TESK_ENGINE_SOCK", engine.socket().string()},
                                 {"TESK_ENGINE_REGISTRATION_TOKEN", "tok-123"}});
    ASSERT_TRUE(engine.waitForCalls(1, seconds(30))) << runner.log();
    ASSERT_TRUE(runner.waitForLog("successfully registered VM with Engine server"));
    auto calls = engine.calls();
    // waitForCalls is content with one call or more. The exact count is taken after the success
    // line is in the log.
    ASSERT_EQ(calls.size(), 1u);
    VirtualMachineRegisterRequest request;
    // The recorder keeps the request as hex, because raw protobuf bytes do not fit into JSON text.
    ASSERT_TRUE(request.ParseFromString(bytesOf(calls[0]["request"].get<std::string>())));
    EXPECT_EQ(request.name(), "vm1");
    EXPECT_EQ(calls[0]["metadata"].value("tesk-registration-token", ""), "tok-123");
    // The engine server may call back at once: the runner listens before it registers.
    EXPECT_EQ(calls[0].value("runnerListening", false), true);
    // The newline in the searched text makes sure that nothing follows the path on that line.
    EXPECT_NE(runner.log().find("registering VM with Engine server at path " + engine.socket().string() + "\n"),
              std::string::npos);
    EXPECT_EQ(endWith(*process).status, 0);
}

TEST_F(RunnerRegistrationTests, AFailedOrSkippedRegistrationOnlyReachesTheLog) {
    struct Case {
        const char* name;
        std::optional<std::string> engineSocket;
        bool attempted;
        std::string why;  // what the log line says after the path
    };
    // Nothing creates this socket, so connecting to it fails.
    const std::string nobody = (runner.root() / "nobody.sock").string();
    for (const auto& c : {Case{"nothing listening", nobody, true, "gRPC status 14: cannot connect to " + nobody + ": "},
                          Case{"empty", std::string(), true, "gRPC status 14: cannot connect: the socket path is empty"},
                          Case{"unset", std::nullopt, false, ""}}) {
        SCOPED_TRACE(c.name);
        // All cases write to the same log file. A line left from the case before would satisfy
        // waitServing too early, and its registration text would break the check for the unset
        // case.
        fs::remove(runner.logFile());
        auto process = runner.start({"vm1", "--disable-graphical-console"}, {{"TESK_ENGINE_SOCK", c.engineSocket}});
        ASSERT_TRUE(runner.waitServing()) << runner.log();
        if (c.attempted) {
            // The expected text may stop before the end of the line: in the first case the reason
            // for the failed connection follows it.
            EXPECT_TRUE(runner.waitForLog("failed to register VM with Engine server at path " + *c.engineSocket + ": " +
                                          c.why))
                << runner.log();
        }
        EXPECT_EQ(runner.call("vm1", "/RunVZService/Info").code, kOK);
        if (!c.attempted) {
            // The word is also part of "registering" and "registered", so one search covers the
            // success and failure lines alike.
            EXPECT_EQ(runner.log().find("register"), std::string::npos) << runner.log();
        }
        EXPECT_EQ(endWith(*process).status, 0);
    }
}

}  // namespace
}  // namespace tesk::test
