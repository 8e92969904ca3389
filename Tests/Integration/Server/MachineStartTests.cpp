// Start through the real server from a copied bundle whose runner is the
// scripted stand-in: the outcome table, time limits, what reaches the runner,
// registration checks and cancellation.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "MachineFixture.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The server joins its status texts with an em dash between spaces, so expected texts splice this
// in and must match it byte for byte.
const std::string dash = " \u2014 ";

// The status a call ended with, cut down to the two texts the tests compare.
struct Outcome {
    std::string code, details;
};

// Takes the status of the call at the given position in the list handed to the client. A call that
// got no status yields the code "none" with all the client printed as details, so a failed
// comparison shows why the client ended early instead of throwing on a null value.
Outcome outcomeOf(const ClientRun& run, int index) {
    auto s = run.status(index);
    if (s.is_null()) return {"none", run.process.out + run.process.err};
    return {s["code"], s["details"]};
}

TEST(MachineStartTest, EachWayARunnerEndsGivesItsStatusTextAndLog) {
    TempDir dir("tesk-start");
    // A limit no loaded machine reaches for the runners that do register or
    // end; the one that never registers has a server of its own with a short
    // limit, so that no outcome depends on how fast runners come up.
    MachineHarness h(dir.path() / "main", {{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "60"}});
    MachineHarness hung(dir.path() / "hung", {{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "3"}});
    hung.configure({{"vm-hang", {{"mode", "hang"}}}});
    // Only vm-ok and vm-slow get a bundle. vm-missing is set to the same run mode without one, so
    // its runner ends by saying it cannot open the machine.
    h.makeBundle("vm-ok");
    h.makeBundle("vm-slow");
    // Each entry scripts one way to end: with text, with nothing, with white space only, with
    // status 0, after 50 million bytes on stderr, or with a grandchild that holds the pipe for 30
    // s. The names not listed as bundles never get as far as registering.
    h.configure({
        {"vm-ok", {{"mode", "run"}}},
        // Not locked yet when the second Start comes, so it meets the waiting
        // registration, not a running machine.
        {"vm-slow", {{"mode", "run"}, {"lock_delay", 1.5}}},
        {"vm-boom", {{"mode", "output"}, {"output", "boom\n"}, {"status", 1}}},
        {"vm-silent", {{"mode", "output"}, {"status", 3}}},
        {"vm-silent-log", {{"mode", "output"}, {"output", " \n\t"}, {"status", 2}}},
        {"vm-zero", {{"mode", "output"}, {"status", 0}}},
        {"vm-flood", {{"mode", "output"}, {"stderr_bytes", 50 * 1000 * 1000}, {"tail", "\nlast words\n"}, {"status", 1}}},
        {"vm-grandchild", {{"mode", "grandchild"}, {"hold", 30}}},
        {"vm-missing", {{"mode", "run"}}},
    });
    ASSERT_TRUE(h.start()) << h.log();
    ASSERT_TRUE(hung.start()) << hung.log();
    // Two error lines with an info line between them let the test tell which one is quoted: the
    // expected status carries the second error, so neither the first error nor merely the last
    // line of some other level would do.
    writeFile(h.vmLog("vm-silent-log"),
              "2026-01-01 1 error vm : first failure\n2026-01-01 1 info vm : between\n"
              "2026-01-01 1 error vm : second failure\n");

    // The position here is the number by which every later check asks for a result, for example 7
    // for vm-flood. A name put in the middle shifts all the checks after it. vm-slow stands twice,
    // at 1 and 2, for the two competing Starts.
    std::vector<std::string> names = {"vm-ok",   "vm-slow",       "vm-slow",  "vm-boom",    "vm-silent",
                                      "vm-silent-log", "vm-zero", "vm-flood", "vm-grandchild", "vm-missing"};
    std::vector<json> calls;
    for (size_t i = 0; i < names.size(); ++i) {
        auto c = vmCall("Start", {{"name", names[i]}});
        // The runner of vm-slow locks after 1.5 s, so a Start sent at 0.5 s falls about a second
        // before that, while the first is still pending.
        if (i == 2) c["delay"] = 0.5;  // the second Start of vm-slow comes while the first waits
        calls.push_back(c);
    }
    ClientRun hangRun;
    // The server with the short limit is asked from a thread of its own, so its 3 s pass beside
    // the other calls. hangRun is written by that thread and may be read only after the join.
    std::thread hanging([&] { hangRun = hung.client({vmCall("Start", {{"name", "vm-hang"}})}); });
    // The calls have to overlap here, unlike in the tests that leave out the second argument: the
    // delayed Start of vm-slow must meet the first one still waiting.
    auto run = h.client(calls, true);
    hanging.join();

    auto launched = [&](const std::string& name) { return h.launches(name); };
    // Registered: the runner's pid, and the runner runs on.
    ASSERT_EQ(outcomeOf(run, 0).code, "OK") << outcomeOf(run, 0).details;
    auto ok = launched("vm-ok");
    ASSERT_EQ(ok.size(), 1u);
    // The pid in the answer is held against the one in the runner's own launch record, so the
    // server cannot pass by reporting some other process.
    EXPECT_EQ(run.messages(0).at(0)["pid"], ok[0]["pid"]);
    EXPECT_TRUE(processAlive(ok[0]["pid"]));
    EXPECT_NE(h.log().find("VM vm-ok started with PID " + std::to_string(int(ok[0]["pid"]))), std::string::npos);

    // Two Starts of one name: one waits and succeeds, the other is refused at once.
    EXPECT_EQ(outcomeOf(run, 1).code, "OK");
    EXPECT_EQ(outcomeOf(run, 2).code, "INTERNAL");
    EXPECT_EQ(outcomeOf(run, 2).details, "VM vm-slow already added to registration list.");
    // Waiting for the first Start would take until the lock at 1.5 s, which is at least 1.0 s
    // after this call was sent at 0.5 s. A shorter time shows that it was refused without waiting.
    EXPECT_LT(run.status(2)["seconds"].get<double>(), 1.0);
    // One launch record for two Starts: the refused one did not bring up a second runner.
    EXPECT_EQ(launched("vm-slow").size(), 1u);

    const std::string vmLogDir = (h.server().logDir() / "vm").string();
    // One failed Start: its position in names and the exact details expected.
    struct Row {
        int index;
        std::string details;
    };
    // How the reason is chosen: printed text wins, with its line end cut ("boom\n" gives "boom").
    // With nothing printed, a missing log file is named, as for vm-silent. Output of white space
    // only, as for vm-silent-log, counts as empty, and the last error line of the log is quoted.
    // Status 0 without output gives the plain sentence with no "Process failed" prefix.
    for (const Row& row : std::vector<Row>{
             {3, "Process failed due to: boom"},
             {4, "Process failed due to: VM log file does not exist at " + vmLogDir + "/vm-silent.log" + dash +
                     "VM data directory was likely deleted before RunVZ could initialize its logger"},
             {5, "Process failed due to: VM process stderr pipe was empty but log file contained error output "
                 "(unexpected with multiplex logging" + dash + "please report): 2026-01-01 1 error vm : second failure"},
             {6, "VM vm-zero failed to start."},
             {8, "Process failed due to: boom"},
         }) {
        SCOPED_TRACE(names[row.index]);
        EXPECT_EQ(outcomeOf(run, row.index).code, "INTERNAL");
        EXPECT_EQ(outcomeOf(run, row.index).details, row.details);
    }
    // A flood of output: only its end reaches the status (clients refuse
    // long headers), the server goes on.
    auto flood = outcomeOf(run, 7);
    EXPECT_EQ(flood.code, "INTERNAL");
    // rfind with position 0 can match only at the start, so this is a prefix test. The dots mark
    // that the front was cut off, and the x characters are the filler that came before the tail.
    EXPECT_EQ(flood.details.rfind("Process failed due to: ...xxx", 0), 0u) << flood.details.substr(0, 100);
    EXPECT_LE(flood.details.size(), 4096u);
    // "last words" is 10 characters long, and the script writes a line end after it, so this also
    // shows that the end is trimmed.
    EXPECT_EQ(flood.details.substr(flood.details.size() - 10), "last words");
    // A grandchild that keeps the pipe open delays the answer by at most a second.
    EXPECT_LT(run.status(8)["seconds"].get<double>(), 4.0);
    // A runner that timed out is not stopped.
    EXPECT_EQ(outcomeOf(hangRun, 0).code, "INTERNAL");
    EXPECT_EQ(outcomeOf(hangRun, 0).details, "Timed out waiting for VM vm-hang to start.");
    auto hang = hung.launches("vm-hang");
    ASSERT_EQ(hang.size(), 1u);
    EXPECT_TRUE(processAlive(hang[0]["pid"]));
    // The limit of this server is 3 s; an earlier answer would mean that the Start failed for
    // another reason than the time limit.
    EXPECT_GE(hangRun.status()["seconds"].get<double>(), 3.0);
    EXPECT_EQ(outcomeOf(run, 9).code, "INTERNAL");
    EXPECT_EQ(outcomeOf(run, 9).details.rfind("Process failed due to: cannot open the machine vm-missing", 0), 0u)
        << outcomeOf(run, 9).details;

    // The exit report of each runner that ended.
    EXPECT_TRUE(h.waitForLog("VM vm-boom exited with code 1"));
    std::string log = h.log();
    // Output of a runner is logged behind "] VM name: ". The bracket matters, since the line
    // "Error waiting for VM vm-boom: " holds the rest of that pattern too. vm-zero printed
    // nothing, so the same pattern must be absent for it below.
    EXPECT_NE(log.find("] VM vm-boom: boom\n"), std::string::npos);
    EXPECT_NE(log.find(" error com.brenlow.tesk-engine.server: "), std::string::npos);
    EXPECT_NE(log.find("Error waiting for VM vm-boom: Process failed due to: boom"), std::string::npos);
    EXPECT_NE(log.find("VM vm-silent exited with code 3"), std::string::npos);
    EXPECT_NE(log.find("VM vm-zero exited with code 0"), std::string::npos);
    EXPECT_EQ(log.find("] VM vm-zero: "), std::string::npos);
    EXPECT_NE(log.find("waiting for VM vm-ok with timeout 60.0 seconds"), std::string::npos);

    // The qualified name is needed: inside its own initializer the variable ping already hides the
    // function of that name.
    auto ping = h.client({tesk::test::ping()});
    EXPECT_EQ(ping.status()["code"], "OK");
}

TEST(MachineStartTest, ALaunchThatFailsNamesTheError) {
    TempDir dir("tesk-start");
    MachineHarness h(dir.path());
    // Without any execute bit, exec fails with "Permission denied" even for root, so the outcome
    // does not depend on who runs the test.
    fs::permissions(h.bundle().runner, fs::perms(0644));
    ASSERT_TRUE(h.start());
    auto run = h.client({vmCall("Start", {{"name", "vm-x"}}), vmCall("Start", {{"name", "vm-x"}})});
    for (int i : {0, 1}) {
        EXPECT_EQ(outcomeOf(run, i).code, "INTERNAL");
        // The first failure leaves no entry behind to refuse the second.
        EXPECT_EQ(outcomeOf(run, i).details, "Failed to launch " + h.bundle().runner.string() + ": Permission denied");
    }
}

// A text that is no number of seconds above zero (NaN, zero or below, a
// blank, a unit) waits the default and says so in the log once.
TEST(MachineStartTest, TheTimeoutIsTheWholeTextAsSecondsElseFive) {
    // The text put in the environment, the number as the log prints it, the range in seconds the
    // Start must take, and whether a warning is expected.
    struct Row {
        std::string text, printed;
        double atLeast, below;
        bool warned;
    };
    // The ranges keep a parsed value and the default of 5 s apart: "1e0" must end below 2.5 s,
    // while "2s" and " 2" must last at least 5 s. A parser that skips blanks or stops at the first
    // odd character would read 2 from both and answer too early.
    const std::vector<Row> rows = {
        {"2.5", "2.5", 2.5, 4.0, false}, {"1e0", "1.0", 1.0, 2.5, false}, {"0", "5.0", 5.0, 7.0, true},
        {"-1", "5.0", 5.0, 7.0, true},   {"nan", "5.0", 5.0, 7.0, true},  {" 2", "5.0", 5.0, 7.0, true},
        {"2s", "5.0", 5.0, 7.0, true},
    };
    TempDir dir("tesk-timeout");
    // The limit comes from the server's environment, so each row needs a server of its own.
    std::vector<std::unique_ptr<MachineHarness>> harnesses;
    for (size_t i = 0; i < rows.size(); ++i) {
        harnesses.push_back(std::make_unique<MachineHarness>(
            dir / std::to_string(i), EnvChanges{{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", rows[i].text}}));
        harnesses.back()->configure({{"vm-hang", {{"mode", "hang"}}}});
        ASSERT_TRUE(harnesses.back()->start());
    }
    // Sized in advance so that each thread writes only its own element and the vector never moves
    // its storage. No lock is needed, as the results are read only after all the joins.
    std::vector<ClientRun> runs(rows.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rows.size(); ++i) {
        // The index is captured by copy because the loop changes it while the threads run; the
        // vectors outlive the threads and are taken by reference.
        threads.emplace_back([&, i] { runs[i] = harnesses[i]->client({vmCall("Start", {{"name", "vm-hang"}})}); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("timeout text '" + rows[i].text + "'");
        EXPECT_EQ(outcomeOf(runs[i], 0).details, "Timed out waiting for VM vm-hang to start.");
        double seconds = runs[i].status()["seconds"];
        EXPECT_GE(seconds, rows[i].atLeast);
        EXPECT_LT(seconds, rows[i].below);
        EXPECT_NE(harnesses[i]->log().find("waiting for VM vm-hang with timeout " + rows[i].printed + " seconds"),
                  std::string::npos)
            << harnesses[i]->log();
        const std::string warning = "ignoring TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT=\"" + rows[i].text + "\"";
        // Comparing the search result with the flag checks both directions: the warning must be
        // there for a refused text and missing for an accepted one.
        EXPECT_EQ(harnesses[i]->log().find(warning) != std::string::npos, rows[i].warned) << harnesses[i]->log();
        EXPECT_TRUE(eventually([&] { return harnesses[i]->launches("vm-hang").size() == 1; }, 5s));
    }
}

TEST(MachineStartTest, TheRunnerGetsItsArgumentsTheFixedEnvironmentAndNothingElse) {
    TempDir dir("tesk-launch");
    // Two of these reach the runner, TESK_CLUSTER and SENTRY_DEBUG. The empty TESK_CUSTOMER,
    // UNRELATED and even PATH must not show up in the environment compared below.
    MachineHarness h(dir.path(), {{"TESK_CLUSTER", "c7"},
                                  {"TESK_CUSTOMER", ""},
                                  {"SENTRY_DEBUG", "yes"},
                                  {"UNRELATED", "x"},
                                  {"PATH", "/usr/bin:/bin"}});
    h.makeBundle("vm-args");
    h.configure({{"vm-args", {{"mode", "run"}}}});
    ASSERT_TRUE(h.start());
    auto run = h.client({vmCall("Start", {{"name", "vm-args"},
                                          {"vncPort", 5905},
                                          {"graphicalConsole", false},
                                          {"recovery", true},
                                          {"dynamicResolution", false},
                                          {"netInterface", "en0"},
                                          {"mounts", {"/src:/dst", "/a:/b"}},
                                          {"attachedDisks", {"/disks/extra.img"}}})});
    ASSERT_EQ(outcomeOf(run, 0).code, "OK") << outcomeOf(run, 0).details;
    auto launch = h.launches("vm-args").at(0);
    pid_t pid = launch["pid"];
    // The whole list is compared, so an extra or reordered argument fails. The order is the
    // server's, not that of the request: --recovery comes before --disable-graphical-console. Each
    // mount gets its own --mount, and dynamicResolution set to false adds no argument for this
    // call.
    EXPECT_EQ(launch["argv"], json({"vm-args", "--vnc-port", "5905", "--recovery", "--disable-graphical-console",
                                    "--net-interface", "en0", "--mount", "/src:/dst", "--mount", "/a:/b",
                                    "--attach-disk", "/disks/extra.img"}));
    // The process itself, as the system sees it.
    std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The system separates arguments in cmdline by a zero byte. It is built as a string of length
    // one because a literal "\0" would be taken as empty.
    EXPECT_NE(cmdline.find(h.bundle().runner.string() + std::string(1, '\0') + "vm-args"), std::string::npos);

    json env = launch["env"];
    // The token differs from launch to launch, so it is checked by its length alone and then
    // removed; what remains can be compared as a whole, where one variable too many fails.
    std::string token = env.value("TESK_ENGINE_REGISTRATION_TOKEN", "");
    EXPECT_EQ(token.size(), 64u);
    env.erase("TESK_ENGINE_REGISTRATION_TOKEN");
    env.erase("LC_CTYPE");  // set by the interpreter itself
    EXPECT_EQ(env, json({{"TESK_ENGINE_LOG_FILE", h.vmLog("vm-args").string()},
                         {"TESK_ENGINE_SOCK", h.server().socketPath()},
                         {"XDG_DATA_HOME", h.server().dataHome().string()},
                         {"XDG_STATE_HOME", h.server().stateHome().string()},
                         {"TESK_CLUSTER", "c7"},
                         {"SENTRY_DEBUG", "yes"}}));
    // Its own session, no signal blocked, only the three standard descriptors.
    EXPECT_EQ(launch["sid"], launch["pid"]);
    // The mask of blocked signals survives exec, so a signal the server blocks for itself would
    // stay blocked in the runner unless it is cleared. All zeros means that none is.
    EXPECT_EQ(launch["SigBlk"], "0000000000000000");
    for (int fd : launch["fds"]) EXPECT_LE(fd, 3) << "inherited descriptor " << fd;

    // A second launch gets a token of its own.
    h.makeBundle("vm-args2");
    // The script for the second runner is set while the server is already running.
    h.configure({{"vm-args2", {{"mode", "run"}}}});
    ASSERT_EQ(outcomeOf(h.client({vmCall("Start", {{"name", "vm-args2"}})}), 0).code, "OK");
    EXPECT_NE(h.launches("vm-args2").at(0)["env"]["TESK_ENGINE_REGISTRATION_TOKEN"], token);
}

TEST(MachineStartTest, OnlyTheLaunchedRunnerCanCompleteItsStart) {
    TempDir dir("tesk-register");
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "3"}});
    h.makeBundle("vm-foreign");
    h.configure({{"vm-hang", {{"mode", "hang"}}}, {"vm-foreign", {{"mode", "run"}, {"token", "forged"}}}});
    ASSERT_TRUE(h.start());
    auto late = registerCall("vm-hang", "forged");
    // With a limit of 3 s, the registrations sent at 1.0 s meet a Start that is still waiting,
    // while this one at 3.5 s comes after it has timed out.
    late["delay"] = 3.5;
    auto withoutToken = registerCall("vm-hang", std::nullopt);
    withoutToken["delay"] = 1.0;
    auto forged = registerCall("vm-hang", "forged");
    forged["delay"] = 1.0;
    // Results are numbered by this order: 0 the hanging Start, 1 the forged token, 2 no token, 3
    // the late one, 4 a name never started, 5 the Start whose own runner sends a wrong token.
    auto run = h.client({vmCall("Start", {{"name", "vm-hang"}}), forged, withoutToken, late,
                         registerCall("vm-nobody", std::nullopt), vmCall("Start", {{"name", "vm-foreign"}})},
                        true);
    const std::string mismatch = "Registration does not match the runner started for VM vm-hang";
    // The refused registrations neither complete nor end the wait: the Start still runs into its
    // own limit.
    EXPECT_EQ(outcomeOf(run, 0).details, "Timed out waiting for VM vm-hang to start.");
    EXPECT_EQ(outcomeOf(run, 1).code, "PERMISSION_DENIED");
    EXPECT_EQ(outcomeOf(run, 1).details, mismatch);
    EXPECT_EQ(outcomeOf(run, 2).code, "PERMISSION_DENIED");
    // With no Start waiting any more, or none ever, the error stays untranslated.
    EXPECT_EQ(outcomeOf(run, 3).code, "INTERNAL");
    EXPECT_EQ(outcomeOf(run, 3).details, "unknown error processing request");
    EXPECT_EQ(outcomeOf(run, 4).details, "unknown error processing request");
    // A runner that presents another token does not complete its Start.
    EXPECT_EQ(outcomeOf(run, 5).details, "Timed out waiting for VM vm-foreign to start.");
    // Shows that the runner did call back, so the timeout above comes from its token and not from
    // a runner that stayed silent.
    EXPECT_NE(h.log().find("received callback from VM vm-foreign"), std::string::npos);
}

TEST(MachineStartTest, ACancelledStartLeavesNoEntry) {
    TempDir dir("tesk-cancel");
    // The server's limit is far above the client's deadline of 1 s, so it is the client that ends
    // each Start.
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "60"}});
    h.configure({{"vm-hang", {{"mode", "hang"}}}});
    ASSERT_TRUE(h.start());
    auto start = vmCall("Start", {{"name", "vm-hang"}});
    start["timeout"] = 1.0;
    // The second round is the real check: an entry left by the first would have it refused at once
    // with INTERNAL instead of running into the deadline.
    for (int round = 0; round < 2; ++round) {
        auto run = h.client({start});
        EXPECT_EQ(outcomeOf(run, 0).code, "DEADLINE_EXCEEDED");
    }
    // Two launch records prove that the second Start got past the registration list and brought up
    // a runner again.
    EXPECT_TRUE(eventually([&] { return h.launches("vm-hang").size() == 2; }, 10s));
    EXPECT_TRUE(h.waitForLog("Start of VM vm-hang cancelled by client"));
    EXPECT_EQ(h.log().find("already added to registration list"), std::string::npos);
}

}  // namespace
}  // namespace tesk::test

namespace tesk::test {
namespace {

// Reads the real user id of a process. The Uid line holds several ids separated by tabs; stoul
// skips the leading tab and stops at the next one, so "Uid:\t1000\t1000" gives 1000. If there is
// no such line the result is uid_t(-1).
uid_t processUid(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) == 0) return uid_t(std::stoul(line.substr(4)));
    }
    return uid_t(-1);
}

TEST(MachineStartTest, AServerRunAsTheMachineUserStartsListsAndStopsItsMachines) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the user";
    SystemUser user("tesksrvu");
    ASSERT_TRUE(user.ok());
    TempDir dir("tesk-asuser");
    MachineHarness h(dir.path());
    h.makeBundle("vm-user");
    h.configure({{"vm-user", {{"mode", "run"}}}});
    // Has to come after the bundle and the script are written, so that they change hands too, and
    // before the server starts, since it then runs as this user and must be able to write here.
    ASSERT_EQ(runProcess({"chown", "-R", user.name() + ":" + std::to_string(user.gid()), dir.path().string()}, EnvChanges{})
                  .status,
              0);
    // The test's tree holds its own copy of the server: the build's stays ours.
    struct stat built {};
    ASSERT_EQ(::stat(appBundle().server.c_str(), &built), 0);
    // Had the tree held a hard link to the built server instead of a copy, the chown would have
    // changed the owner of this file as well.
    EXPECT_EQ(built.st_uid, ::geteuid());
    // The server is started through setpriv, which changes user and group and drops root's
    // supplementary groups, so none of root's group rights remain. The closing "--" ends setpriv's
    // own options.
    h.server().setLauncher({"setpriv", "--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
                            "--clear-groups", "--"});
    ASSERT_TRUE(h.start()) << h.log();
    auto run = h.client({vmCall("Start", {{"name", "vm-user"}})});
    ASSERT_EQ(outcomeOf(run, 0).code, "OK") << outcomeOf(run, 0).details;
    pid_t pid = run.messages(0).at(0)["pid"];
    EXPECT_EQ(processUid(pid), user.uid());
    // The order counts: List has to see the machine running before Stop ends it.
    auto listed = h.client({vmCall("List"), vmCall("Stop", {{"name", "vm-user"}})});
    EXPECT_EQ(listed.messages(0).at(0)["list"][0]["state"], "running");
    EXPECT_EQ(outcomeOf(listed, 1).code, "OK") << outcomeOf(listed, 1).details;
    EXPECT_TRUE(eventually([&] { return !processAlive(pid); }, 10s));
}

}  // namespace
}  // namespace tesk::test

namespace tesk::test {
namespace {

// The error-reporting endpoint: a loopback recorder of what is posted.
class EventRecorder {
public:
    // The script's first line of output tells its port, so waiting for a line end means waiting
    // until that is known. If none comes within 20 s, ready() stays false and dsn() must not be
    // used.
    EventRecorder() : child_({kPython3, envelopeRecorderScript().string()}) {
        ready_ = child_.waitForStdout("\n", 20s);
    }
    bool ready() const { return ready_; }
    // Puts the port, which is the first line of output without its line end, into the address the
    // server will report to.
    std::string dsn() const {
        return "http://key@127.0.0.1:" + child_.stdoutText().substr(0, child_.stdoutText().find('\n')) + "/7";
    }
    // The event payloads posted so far.
    std::vector<json> events() const {
        std::vector<json> out;
        std::istringstream in(child_.stdoutText());
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream body(json::parse(line).at("body").get<std::string>());
            std::string header, item, payload;
            std::getline(body, header);
            std::getline(body, item);
            std::getline(body, payload);
            if (json::parse(item).value("type", "") == "event") out.push_back(json::parse(payload));
        }
        return out;
    }

private:
    ChildProcess child_;
    bool ready_ = false;
};

TEST(MachineStartTest, ARunnerThatFailsIsReportedOnceAndOneThatEndsWellIsNot) {
    EventRecorder recorder;
    ASSERT_TRUE(recorder.ready());
    TempDir dir("tesk-report");
    // The recorder must be up before this, because its port is part of the server's environment.
    MachineHarness h(dir.path(), {{"TESK_ENGINE_SENTRY_DSN", recorder.dsn()}});
    h.makeBundle("vm-ok");
    h.configure({{"vm-boom", {{"mode", "output"}, {"output", "boom"}, {"status", 1}}},
                 {"vm-zero", {{"mode", "output"}, {"status", 0}}},
                 {"vm-ok", {{"mode", "run"}}}});
    ASSERT_TRUE(h.start());
    auto run = h.client({vmCall("Start", {{"name", "vm-boom"}}), vmCall("Start", {{"name", "vm-zero"}}),
                         vmCall("Start", {{"name", "vm-ok"}}), vmCall("Stop", {{"name", "vm-ok"}})});
    ASSERT_EQ(outcomeOf(run, 3).code, "OK") << outcomeOf(run, 3).details;
    ASSERT_TRUE(h.waitForLog("VM vm-ok exited with code 0"));
    // Reports arrive on their own time after the runner has ended, so the test polls until the
    // first one is there.
    ASSERT_TRUE(eventually([&] { return !recorder.events().empty(); }, 20s));
    std::vector<json> exits;
    for (auto& e : recorder.events()) {
        // Picks out the exit reports by message, so that other events do not count.
        if (e.at("message").at("formatted") == "VM process exited with error") exits.push_back(e);
    }
    // Must stop the test on failure, as the next checks use the first element. The count of one
    // also covers vm-zero and vm-ok, which both ended with status 0.
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]["level"], "error");
    // Compares the whole object, so a missing or additional field fails too. pipeEmpty is false
    // because this runner printed "boom".
    EXPECT_EQ(exits[0]["contexts"]["extra"],
              (json{{"vmName", "vm-boom"}, {"exitCode", 1}, {"output", "boom"}, {"pipeEmpty", false}}));
}

}  // namespace
}  // namespace tesk::test
