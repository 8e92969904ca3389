// Load and faults around runners: many Starts, Starts of one name, Start
// racing Delete, a runner killed mid-call, Ping while calls wait, SIGTERM with
// calls in flight, and resources after many calls on dead and hung runners.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <random>
#include <set>

#include "MachineFixture.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Children of the process that have exited but were never reaped.
int zombieChildren(pid_t parent) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string stat = readFile(entry.path() / "stat");
        auto close = stat.rfind(')');
        // /proc also lists entries that are not processes; text without a closing parenthesis is
        // no process record and is skipped.
        if (close == std::string::npos) continue;
        // The state and the parent's id follow the name: "42 (run) Z 7" leaves "Z 7", a zombie
        // child of process 7.
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state == "Z") ++count;
    }
    return count;
}

// Counts through an error_code instead of exceptions: a directory that cannot be opened gives 0,
// and an error on the way ends the count early.
size_t entries(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

TEST(MachineLoadTest, FiftyStartsWithRandomDelaysGetDistinctRunnersAllReaped) {
    TempDir dir("tesk-load");
    // The limit is far above the longest registration delay of 1.5 seconds, so fifty launches at
    // once on a loaded machine should not time out.
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "60"}});
    json machines;
    std::vector<json> starts, stops;
    for (int i = 0; i < 50; ++i) {
        std::string name = "vm-load-" + std::to_string(i);
        h.makeBundle(name);
        machines[name] = {{"mode", "run"}, {"register_delay", {0.0, 1.5}}};
        starts.push_back(vmCall("Start", {{"name", name}}));
        stops.push_back(vmCall("Stop", {{"name", name}}));
    }
    h.configure(machines);
    ASSERT_TRUE(h.start());
    auto run = h.client(starts, true);
    std::set<int> pids;
    for (int i = 0; i < 50; ++i) {
        // Has to be an ASSERT: a failed Start may have no message, and at(0) below would then
        // throw.
        ASSERT_EQ(outcome(run, i).first, "OK") << outcome(run, i).second;
        pids.insert(int(run.messages(i).at(0)["pid"]));
    }
    // A set drops duplicates, so 50 entries mean that no two Starts were answered with the same
    // process.
    EXPECT_EQ(pids.size(), 50u);
    auto stopped = h.client(stops, true);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(outcome(stopped, i).first, "OK") << outcome(stopped, i).second;
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return !processAlive(pid); }, 20s)) << pid;
    // Code 0 tells an orderly exit from a kill, which the server logs with the signal's number, as
    // in the test with code 9 below.
    EXPECT_TRUE(eventually([&] { return h.log().find("VM vm-load-49 exited with code 0") != std::string::npos; }, 10s));
    // processAlive() takes a zombie for ended, so the check above would pass for runners the
    // server never reaped. This one counts them.
    EXPECT_TRUE(eventually([&] { return zombieChildren(h.server().process().pid()) == 0; }, 5s));
}

TEST(MachineLoadTest, TenStartsOfOneNameLaunchOneRunner) {
    TempDir dir("tesk-load");
    MachineHarness h(dir.path());
    h.makeBundle("vm-one");
    // Equal bounds make the delay a fixed second, which keeps the first Start pending while the
    // other nine arrive.
    h.configure({{"vm-one", {{"mode", "run"}, {"register_delay", {1.0, 1.0}}}}});
    ASSERT_TRUE(h.start());
    auto start = vmCall("Start", {{"name", "vm-one"}});
    // One plan entry sent ten times; its results take the indexes 0 to 9.
    start["repeat"] = 10;
    auto run = h.client({start}, true);
    int ok = 0;
    for (int i = 0; i < 10; ++i) {
        auto [code, details] = outcome(run, i);
        if (code == "OK") {
            ++ok;
        } else {
            // The text depends on timing: a Start is refused by the registration list while the
            // first one still waits, and as already running after that.
            EXPECT_TRUE(details == "VM vm-one already added to registration list." ||
                        details == "VM vm-one is already running")
                << details;
        }
    }
    EXPECT_EQ(ok, 1);
    // Counts processes, not answers: a second runner that was launched and then lost the race
    // would show up here.
    EXPECT_EQ(h.launches("vm-one").size(), 1u);
}

TEST(MachineLoadTest, StartRacingDeleteNeverLeavesARunnerOnARemovedBundle) {
    TempDir dir("tesk-race");
    MachineHarness h(dir.path(), {{"TESK_ENGINE_STOP_TIMEOUT", "10"}});
    h.configure({{"vm-race", {{"mode", "run"}, {"register_delay", {0.0, 0.3}}}}});
    ASSERT_TRUE(h.start());
    // The fixed seed gives the same series of delays on each run, so a failing round can be tried
    // again.
    std::mt19937 random(17);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The bundle stays when the Delete did not remove it, so it is made anew only when it is
        // gone.
        if (!fs::exists(h.bundleDir("vm-race"))) h.makeBundle("vm-race");
        auto del = vmCall("Delete", {{"name", "vm-race"}, {"force", true}});
        // The Delete comes 0 to 0.3 seconds after the Start, the same span as the registration
        // delay, so over the rounds it can fall before, during or after the registration.
        del["delay"] = std::uniform_real_distribution<double>(0, 0.3)(random);
        auto run = h.client({vmCall("Start", {{"name", "vm-race"}}), del}, true);
        // Index 1 is the Delete. The outcome of the Start is left unchecked, since either call may
        // win.
        EXPECT_EQ(outcome(run, 1).first, "OK") << outcome(run, 1).second;
        // Both calls have answered: a runner that ran on the bundle has been
        // stopped by the Delete, and one launched after it has failed.
        if (!fs::exists(h.bundleDir("vm-race"))) {
            // The launch log grows over the rounds, so runners of earlier rounds are checked again
            // as well.
            for (auto& launch : h.launches("vm-race")) EXPECT_FALSE(processAlive(launch["pid"])) << launch["pid"];
        }
    }
}

TEST(MachineLoadTest, ASecondStartLeavesAForcedDeleteWaitingForTheFirstRunner) {
    TempDir dir("tesk-second-start");
    // Timeline in seconds: first Start at 0, second at 0.2, lock at about 1.0, first Start times
    // out at about 1.5, Delete at 2.5. Changing one of these values can change which case is
    // tested.
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "1.5"},
                                  {"TESK_ENGINE_STOP_TIMEOUT", "1"}});
    h.makeBundle("vm-slow");
    // Takes config.json only after a second, and disk-aux.img, its socket
    // and its registration much later: a runner still starting its machine.
    // The second Start comes before the first lock, the Delete well after it.
    h.configure({{"vm-slow", {{"mode", "run"}, {"lock_delay", 1.0}, {"aux_delay", 60}}}});
    ASSERT_TRUE(h.start());
    auto second = vmCall("Start", {{"name", "vm-slow"}});
    second["delay"] = 0.2;
    auto del = vmCall("Delete", {{"name", "vm-slow"}, {"force", true}});
    del["delay"] = 2.5;
    // On a loaded machine the delay alone could pass before the runner has its lock, so the Delete
    // is also tied to the file that marks it.
    del["after_file"] = (h.server().dataHome() / "scripted-runner-vm-slow.locked").string();
    auto run = h.client({vmCall("Start", {{"name", "vm-slow"}}), second, del}, true);
    EXPECT_EQ(outcome(run, 0), std::make_pair(std::string("INTERNAL"), std::string("Timed out waiting for VM vm-slow to start.")));
    EXPECT_EQ(outcome(run, 1).second, "VM vm-slow already added to registration list.");
    // The refused second Start must not have launched a runner of its own; at(0) below relies on
    // the one record.
    ASSERT_EQ(h.launches("vm-slow").size(), 1u);
    const pid_t runner = h.launches("vm-slow").at(0)["pid"];
    // The runner lives on: the Delete gives up and the bundle stays.
    ASSERT_TRUE(processAlive(runner));
    EXPECT_EQ(outcome(run, 2), std::make_pair(std::string("FAILED_PRECONDITION"), std::string("VM vm-slow did not stop")));
    EXPECT_TRUE(fs::exists(h.bundleDir("vm-slow") / "config.json"));
}

TEST(MachineLoadTest, ARunnerKilledMidCallFailsTheCallNotTheServer) {
    TempDir dir("tesk-kill");
    // With 60 seconds allowed per call, an answer within the 30 seconds checked below can only
    // come from the runner's death, not from the timeout.
    MachineHarness h(dir.path(), {{"TESK_ENGINE_RUNNER_CALL_TIMEOUT", "60"}});
    h.makeBundle("vm-hung");
    h.configure({{"vm-hung", {{"mode", "run"}, {"hang_calls", true}}}});
    ASSERT_TRUE(h.start());
    ASSERT_EQ(outcome(h.client({vmCall("Start", {{"name", "vm-hung"}})})).first, "OK");
    pid_t runner = h.launches("vm-hung").at(0)["pid"];
    // h.client() returns only when the client is done. Here the test has to act while the call is
    // open, so the client runs as a child of its own.
    ChildProcess client(clientArgv(clientPlan(h.server().socketPath(), {vmCall("Restart", {{"name", "vm-hung"}})}),
                                   dir.path()));
    // Once the runner has recorded the call, the kill is sure to hit it midway and not before it
    // arrived.
    ASSERT_TRUE(eventually([&] { return !h.runnerCalls().empty(); }, 20s));
    ::kill(runner, SIGKILL);
    auto result = client.wait(20s);
    ASSERT_TRUE(result);
    auto events = parseEvents(result->out);
    // Puts together what h.client() would have returned, so that outcome() can read it.
    ClientRun run{events, *result};
    EXPECT_EQ(outcome(run).first, "UNAVAILABLE") << result->out;
    EXPECT_LT(run.status()["seconds"].get<double>(), 30.0);
    EXPECT_TRUE(h.waitForLog("VM vm-hung exited with code 9"));
    EXPECT_EQ(outcome(h.client({ping()})).first, "OK");
}

TEST(MachineLoadTest, PingAnswersWhileStartsAndForcedDeletesWait) {
    TempDir dir("tesk-ping");
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "30"}});
    json machines;
    std::vector<json> calls;
    for (int i = 0; i < 20; ++i) {
        std::string name = "vm-wait-" + std::to_string(i);
        h.makeBundle(name);
        machines[name] = {{"mode", "hang"}};
        auto start = vmCall("Start", {{"name", name}});
        // The client gives up after 4 seconds, long before the server's start timeout of 30, so
        // the Starts end with DEADLINE_EXCEEDED.
        start["timeout"] = 4;
        auto del = vmCall("Delete", {{"name", name}, {"force", true}});
        del["timeout"] = 4;
        // After its Start has launched its runner (twenty launches at once take
        // a loaded machine a while), so it waits for it.
        del["delay"] = 0.6;
        // The order fixes the indexes: machine i has its Start at 2i and its Delete at 2i + 1, and
        // the three Pings follow at 40 to 42.
        calls.push_back(start);
        calls.push_back(del);
    }
    h.configure(machines);
    ASSERT_TRUE(h.start());
    // All three fall within the 4 seconds in which the Starts are still waiting.
    for (double delay : {1.0, 2.0, 3.0}) {
        auto p = ping();
        p["delay"] = delay;
        calls.push_back(p);
    }
    auto run = h.client(calls, true);
    for (int i = 40; i < 43; ++i) {
        ASSERT_EQ(outcome(run, i).first, "OK");
        EXPECT_LT(run.status(i)["seconds"].get<double>(), 0.5);
    }
    for (int i = 0; i < 40; i += 2) {
        EXPECT_EQ(outcome(run, i).first, "DEADLINE_EXCEEDED") << i;
        // Each Delete waited for the Start of its machine to end.
        EXPECT_GE(run.status(i + 1)["seconds"].get<double>(), 3.0) << outcome(run, i + 1).first;
    }
}

TEST(MachineLoadTest, SigtermWithCallsInFlightLeavesRunnersForTheNextServer) {
    TempDir dir("tesk-sigterm");
    EnvChanges env{{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "60"}};
    // Has to live until the end of the test: its destructor kills the launched runners, which the
    // next server is meant to find.
    auto h = std::make_unique<MachineHarness>(dir.path(), env);
    h->makeBundle("vm-1");
    h->makeBundle("vm-2");
    h->configure({{"vm-1", {{"mode", "run"}}}, {"vm-2", {{"mode", "run"}}}, {"vm-hang", {{"mode", "hang"}}}});
    ASSERT_TRUE(h->start());
    auto started = h->client({vmCall("Start", {{"name", "vm-1"}}), vmCall("Start", {{"name", "vm-2"}})}, true);
    ASSERT_EQ(outcome(started, 0).first, "OK");
    ASSERT_EQ(outcome(started, 1).first, "OK");
    std::vector<pid_t> runners;
    // Taken before the Start of vm-hang, so the list holds just the runners of vm-1 and vm-2.
    for (auto& l : h->launches()) runners.push_back(l["pid"]);

    const std::string ipsw = (dir / "slow.ipsw").string();
    // An installation of 60 seconds is sure to be still going when SIGTERM arrives.
    ASSERT_EQ(runProcess({(binaryDir() / "make-restore-image").string(), "--os-version", "14.1", "--install-time-ms",
                          "60000", ipsw},
                         EnvChanges{})
                  .status,
              0);
    ChildProcess inFlight(clientArgv(clientPlan(h->server().socketPath(),
                                                {vmCall("Start", {{"name", "vm-hang"}}),
                                                 vmCall("Install", {{"name", "vm-installing"}, {"ipsw", ipsw}})},
                                                true),
                                     dir.path()));
    // SIGTERM must not come before both calls are under way: this line shows the Start waiting,
    // and the staged config.json below shows the installation begun.
    ASSERT_TRUE(h->waitForLog("waiting for VM vm-hang"));
    // Made under its hidden staging name until it is whole.
    const fs::path staged = h->server().dataHome() / "tesk" / "data" / ".staging" / "vm-installing";
    ASSERT_TRUE(eventually([&] { return fs::exists(staged / "config.json"); }, 10s));
    // The 30 seconds are shorter than both the start timeout and the installation, so an exit in
    // time means the open calls were cut short, not waited out.
    auto stopped = h->server().stop(SIGTERM, 30s);
    EXPECT_FALSE(stopped.timedOut);
    EXPECT_EQ(stopped.status, 0);
    auto client = inFlight.wait(30s);
    ASSERT_TRUE(client);
    EXPECT_NE(client->out.find("\"status\""), std::string::npos) << client->out;
    for (pid_t pid : runners) EXPECT_TRUE(processAlive(pid)) << pid;
    // The installation was cancelled with the calls and took its bundle along.
    EXPECT_FALSE(fs::exists(h->bundleDir("vm-installing")));
    EXPECT_FALSE(fs::exists(staged));

    // A new server on the same socket finds and stops them.
    MachineHarness next(dir.path(), env);
    ASSERT_TRUE(next.start());
    auto listed = next.client({vmCall("List")});
    ASSERT_EQ(outcome(listed).first, "OK");
    json items = listed.messages().at(0)["list"];
    // Only the two running machines are left: no bundle was made here for vm-hang, and that of
    // vm-installing is gone.
    ASSERT_EQ(items.size(), 2u);
    for (auto& item : items) {
        EXPECT_EQ(item["state"], "running");
        EXPECT_EQ(item["ip"], "192.168.64.7");
    }
    auto stops = next.client({vmCall("Stop", {{"name", "vm-1"}}), vmCall("Stop", {{"name", "vm-2"}})});
    EXPECT_EQ(outcome(stops, 0).first, "OK");
    EXPECT_EQ(outcome(stops, 1).first, "OK");
    // The new server did not launch these runners and is not their parent, so they are followed by
    // process id.
    for (pid_t pid : runners) EXPECT_TRUE(eventually([&] { return !processAlive(pid); }, 10s)) << pid;
}

TEST(MachineLoadTest, CallsOnDeadAndHungRunnersLeaveNoDescriptorsOrThreads) {
    TempDir dir("tesk-leak");
    // A short limit lets calls on the hung runner fail in 0.2 seconds, which keeps eleven batches
    // quick.
    MachineHarness h(dir.path(), {{"TESK_ENGINE_RUNNER_CALL_TIMEOUT", "0.2"}});
    h.makeBundle("vm-hung");
    h.makeBundle("vm-dead");
    h.configure({{"vm-hung", {{"mode", "run"}, {"hang_calls", true}}}});
    ASSERT_TRUE(h.start());
    ASSERT_EQ(outcome(h.client({vmCall("Start", {{"name", "vm-hung"}})})).first, "OK");
    // A machine that counts as running, with a socket file nobody listens on.
    int lockFD = ::open((h.bundleDir("vm-dead") / "config.json").c_str(), O_RDWR | O_CLOEXEC);
    // Zeroed fields make the lock cover the whole file, and l_pid has to be 0 for an open file
    // description lock. It lasts as long as lockFD stays open, so that is closed only at the end.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    ASSERT_EQ(::fcntl(lockFD, F_OFD_SETLK, &lock), 0);
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (h.bundleDir("vm-dead") / "run.sock").string();  // the legacy place
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // bind() creates the socket file, and closing the descriptor does not remove it. As listen()
    // is never called, connecting to it is refused.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);

    // Results come in plan order: the calls on vm-dead take the first indexes, those on vm-hung
    // the rest.
    auto batch = [&](int dead, int hung) {
        auto d = vmCall("Restart", {{"name", "vm-dead"}});
        d["repeat"] = dead;
        auto g = vmCall("Restart", {{"name", "vm-hung"}});
        g["repeat"] = hung;
        return h.client({d, g}, true);
    };
    const pid_t server = h.server().process().pid();
    const fs::path proc = "/proc/" + std::to_string(server);
    // The first batch lets the server open what it keeps for good, such as its thread pools, so
    // that the base counts below do not take it for a leak.
    auto warm = batch(90, 10);
    auto baseFDs = entries(proc / "fd");
    auto baseThreads = entries(proc / "task");
    for (int round = 0; round < 10; ++round) {
        auto run = batch(90, 10);
        // The refused connection fails at once as UNAVAILABLE, while the hung runner accepts the
        // call and lets it run into its limit.
        for (int i = 0; i < 90; ++i) ASSERT_EQ(outcome(run, i).first, "UNAVAILABLE") << outcome(run, i).second;
        for (int i = 90; i < 100; ++i) ASSERT_EQ(outcome(run, i).first, "DEADLINE_EXCEEDED");
    }
    // Ten rounds make 900 calls on the dead runner and 100 on the hung one, so one descriptor lost
    // per call of either kind would far exceed the margin of 4. Polling leaves time for late
    // closes.
    EXPECT_TRUE(eventually([&] { return entries(proc / "fd") <= baseFDs + 4; }, 10s))
        << entries(proc / "fd") << " descriptors, " << baseFDs << " before";
    // gRPC's pollers come and go with the load; a leak would show one thread per call (1,000).
    EXPECT_TRUE(eventually([&] { return entries(proc / "task") <= baseThreads + 10; }, 10s))
        << entries(proc / "task") << " threads, " << baseThreads << " before";
    ::close(lockFD);
}

}  // namespace
}  // namespace tesk::test
