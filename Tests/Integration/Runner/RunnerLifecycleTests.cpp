/*
 * Starts real runner processes on a simulated machine, ends them by signal, guest command,
 * injected fault, API call or kill, and checks what is left behind. The fixture lays down the
 * bundle and platform settings first, since a runner needs both when it starts. A test then waits
 * for a line in the log before it acts, so that the runner is known to have reached that stage.
 * After the exit the evidence is the same nearly throughout: exit status, log text, the socket's
 * path and the lock on config.json.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Integration/Runner/RunnerHarness.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

const std::vector<std::string> kHeadless = {"vm1", "--disable-graphical-console"};

// The link itself is looked at, not its target, so a dangling link left at the path still counts
// as present.
bool gone(const fs::path& path) { return !fs::exists(fs::symlink_status(path)); }

// Gives 0 when nothing is at the path, so a caller has to rule out 0 before comparing two results:
// two missing files would look equal.
ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The log's lines in order: the position of each text, -1 when missing.
long positionIn(const std::string& log, const std::string& text) {
    // The first occurrence counts. A missing text sorts before any found one: -1 < 40 holds, so an
    // order check with EXPECT_LT also passes when its left text is absent, and that text's
    // presence has to be checked separately.
    auto at = log.find(text);
    return at == std::string::npos ? -1 : long(at);
}

class RunnerLifecycleTests : public ::testing::Test {
protected:
    void SetUp() override {
        runner.makeBundle("vm1");
        // A test that injects a fault writes the settings again before it starts the runner, and
        // repeats the guest part there.
        runner.writePlatformSettings({{"guest", {{"tools", false}}}});
    }
    RunnerHarness runner;
};

TEST_F(RunnerLifecycleTests, ASecondRunnerIsRefusedAndTheFirstKeepsServing) {
    auto first = runner.start(kHeadless);
    ASSERT_TRUE(runner.waitServing()) << first->stderrText() << runner.log();
    // Taken while the first runner serves. If the second runner removed the socket and bound its
    // own, the path would exist as before, but normally under another inode.
    const ino_t socket = inodeOf(runner.socketPath("vm1"));
    ASSERT_NE(socket, 0u);

    auto second = runner.runToEnd(kHeadless);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("Error: VM 'vm1' is already running (config file is locked)"), std::string::npos)
        << second.err;
    EXPECT_EQ(inodeOf(runner.socketPath("vm1")), socket);
    // An unchanged socket file does not prove a live server behind it; the call does.
    EXPECT_EQ(runner.call("vm1", "/RunVZService/Info").code, 0);
    EXPECT_TRUE(runner.configLocked("vm1"));
}

TEST_F(RunnerLifecycleTests, SignalsStopTheMachineInOrder) {
    // Headless, and as a window application with its console and full UI.
    const std::vector<std::vector<std::string>> ways = {kHeadless, {"vm1"}, {"vm1", "--enable-full-ui"}};
    // Six runs, three argument lists by two signals, share one harness and so one bundle: each run
    // also depends on the one before having let go of the lock and the socket.
    for (const auto& args : ways)
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(args.back() + " " + std::to_string(sig));
        // The log belongs to the harness, not to a run. Left in place, the "server listening on"
        // of the previous run would satisfy waitServing before this runner is ready for the
        // signal.
        std::filesystem::remove(runner.logFile());
        auto process = runner.start(args);
        ASSERT_TRUE(runner.waitServing()) << process->stderrText() << runner.log();
        EXPECT_TRUE(runner.configLocked("vm1"));
        ASSERT_TRUE(process->signal(sig));
        auto ended = process->wait(seconds(20));
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, 0) << ended->err;
        const auto log = runner.log();
        // Guards the order check that follows, which would pass with -1 on its left side.
        EXPECT_LT(-1, positionIn(log, "server shutdown complete"));
        // The server has to finish its shutdown before the machine is reported stopped.
        EXPECT_LT(positionIn(log, "server shutdown complete"), positionIn(log, "VM vm1 stopped")) << log;
        EXPECT_EQ(positionIn(log, "Exiting with error"), -1) << log;
        EXPECT_TRUE(gone(runner.socketPath("vm1")));
        EXPECT_FALSE(runner.configLocked("vm1"));
    }
}

TEST_F(RunnerLifecycleTests, SignalDuringASlowStartEndsSilently) {
    // The delay of 20000 ms is longer than the 15 seconds the test waits after the signal, so an
    // exit in time cannot come from the start having run its course.
    runner.writePlatformSettings({{"guest", {{"tools", false}}}, {"faults", {{"start", {{"delayMs", 20000}}}}}});
    auto process = runner.start(kHeadless);
    // The lock message is the cue here, not the listening server: the signal is meant to land
    // while the start is still held up.
    ASSERT_TRUE(runner.waitForLog("Acquired exclusive lock on config.json for VM 'vm1'")) << runner.log();
    ASSERT_TRUE(process->signal(SIGTERM));
    auto ended = process->wait(seconds(15));
    ASSERT_TRUE(ended) << "the slow start held the runner";
    EXPECT_EQ(ended->status, 0) << ended->err;
    // An interrupted start counts as a normal end: status 0, and no error on standard error or in
    // the log.
    EXPECT_EQ(ended->err.find("Error"), std::string::npos) << ended->err;
    EXPECT_EQ(positionIn(runner.log(), "Exiting with error"), -1);
    EXPECT_FALSE(runner.configLocked("vm1"));
    EXPECT_TRUE(gone(runner.socketPath("vm1")));
}

TEST_F(RunnerLifecycleTests, AFailingStopStillFreesTheLock) {
    // The stop asked for by the signal fails with this error, yet the runner is expected to report
    // the machine stopped, exit with 0 and release the lock.
    runner.writePlatformSettings({{"guest", {{"tools", false}}}, {"faults", {{"stop", {{"error", "stop refused"}}}}}});
    auto process = runner.start(kHeadless);
    ASSERT_TRUE(runner.waitServing()) << runner.log();
    ASSERT_TRUE(process->signal(SIGTERM));
    auto ended = process->wait(seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_NE(positionIn(runner.log(), "VM vm1 stopped"), -1);
    EXPECT_FALSE(runner.configLocked("vm1"));
}

struct GuestEnding {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    const char* command;
    int status;
    // Searched for as a part of the log, so it may break off where the variable text begins, as
    // the crash row does after "error: ".
    const char* logLine;
};

// Joins the parameter interface to the existing fixture, which keeps its SetUp; TestWithParam
// would bring in a second Test base.
class RunnerGuestEndingTests : public RunnerLifecycleTests, public ::testing::WithParamInterface<GuestEnding> {};

TEST_P(RunnerGuestEndingTests, TheGuestEndsTheRunner) {
    const auto& c = GetParam();
    auto process = runner.start(kHeadless);
    ASSERT_TRUE(runner.waitServing()) << runner.log();
    ASSERT_TRUE(runner.guestCommand("vm1", {{"command", c.command}}));
    auto ended = process->wait(seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, c.status) << ended->err;
    EXPECT_NE(positionIn(runner.log(), c.logLine), -1) << runner.log();
    EXPECT_NE(positionIn(runner.log(), "server shutdown complete"), -1);
    // The newline put before the text lets the search demand the start of a line even when the
    // error is the very first line.
    if (c.status != 0) {
        // The log's lines share standard error; the error exit's is one of them.
        EXPECT_NE(("\n" + ended->err).find("\nError: The guest stopped"), std::string::npos) << ended->err;
    }
    EXPECT_TRUE(gone(runner.socketPath("vm1")));
    EXPECT_FALSE(runner.configLocked("vm1"));
}

// The shutdown row, for example, sends {"command": "shutdown"} and expects status 0, while the
// crash row expects 1 and the error on standard error as well.
INSTANTIATE_TEST_SUITE_P(Cases, RunnerGuestEndingTests,
                         ::testing::Values(GuestEnding{"Shutdown", "shutdown", 0, "VM vm1 stopped by guest"},
                                           GuestEnding{"Crash", "crash", 1, "VM vm1 stopped with error: "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerLifecycleTests, AStartFailureExitsWithTheError) {
    runner.writePlatformSettings({{"guest", {{"tools", false}}}, {"faults", {{"start", {{"error", "no power"}}}}}});
    auto result = runner.runToEnd(kHeadless, {}, seconds(30));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
    // Checked apart from the prefix, so the wording between "Error: " and the injected text is
    // left open.
    EXPECT_NE(result.err.find("no power"), std::string::npos) << result.err;
    EXPECT_NE(positionIn(runner.log(), "Exiting with error: "), -1) << runner.log();
    EXPECT_FALSE(runner.configLocked("vm1"));
    EXPECT_TRUE(gone(runner.socketPath("vm1")));
}

TEST_F(RunnerLifecycleTests, AConfigFileItCannotOpenForWritingEndsTheStart) {
    const auto config = runner.bundle("vm1") / "config.json";
    runner.handOver();
    // The mode stops an unprivileged owner but not root, which is why this relies on the harness
    // starting the runner as the test user when the tests run as root.
    ASSERT_EQ(::chmod(config.c_str(), 0444), 0);
    auto result = runner.runToEnd(kHeadless, {}, seconds(30));
    EXPECT_EQ(result.status, 1);
    const std::string message = "Failed to open config file at '" + config.string() + "': Permission denied";
    EXPECT_NE(result.err.find("Error: " + message), std::string::npos) << result.err;
    EXPECT_NE(runner.log().find("Exiting with error: " + message), std::string::npos) << runner.log();
    EXPECT_TRUE(gone(runner.socketPath("vm1")));
}

TEST_F(RunnerLifecycleTests, AKilledRunnerTakesItsGuestWithIt) {
    auto process = runner.start(kHeadless);
    ASSERT_TRUE(runner.waitServing()) << runner.log();
    // Stays 0 until a boot event with a process id is seen; with several boot events the last one
    // wins.
    pid_t guest = 0;
    eventually([&] {
        for (const auto& event : runner.guestEvents("vm1")) {
            if (event.value("event", "") == "boot") guest = event.value("pid", 0);
        }
        return guest > 0;
    }, seconds(20));
    // Also keeps 0 away from the probe below, where kill(0, 0) would address the test's own
    // process group and succeed.
    ASSERT_GT(guest, 0);
    process->kill();
    // Signal 0 delivers nothing and only tests whether the process can be signalled. A guest that
    // has exited but is not yet reaped still counts as there, hence the polling.
    EXPECT_TRUE(eventually([&] { return ::kill(guest, 0) != 0; }, seconds(20)));
    // waitForStop's lock on disk-aux.img comes free.
    int fd = ::open((runner.bundle("vm1") / "disk-aux.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A lock of this kind lasts until the last descriptor sharing it is closed, so getting it
    // shows that no process left over from the runner still holds the disk.
    EXPECT_TRUE(eventually([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, seconds(20)));
    ::close(fd);
}

TEST_F(RunnerLifecycleTests, AttachedDisksAreTakenInOrderEvenWhenTheyLookLikeOptions) {
    // "-x" is a path relative to the working directory, not an option.
    const fs::path cwd = runner.root() / "cwd";
    fs::create_directories(cwd);
    writeFile(cwd / "first.img", std::string(4096, '\0'));
    auto options = runner.options();
    options.workingDirectory = cwd;
    const std::vector<std::string> args = {"vm1", "--disable-graphical-console", "--attach-disk", "first.img",
                                           "--attach-disk", "-x"};
    // Started directly because the working directory has to be set, which runToEnd() has no
    // parameter for. The first disk exists and "-x" does not yet, so the error has to name "-x",
    // which shows it was read as a path.
    auto missing = runProcess(runner.command(args), options);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("-x"), std::string::npos) << missing.err;
    // Two missing: the error names the first as given.
    auto bothMissing = runProcess(runner.command({"vm1", "--disable-graphical-console", "--attach-disk", "gone-b.img",
                                                  "--attach-disk", "gone-a.img"}),
                                  options);
    EXPECT_EQ(bothMissing.status, 1);
    // The names are given against alphabetical order: a runner that sorted its disks would name
    // gone-a.img first.
    EXPECT_NE(bothMissing.err.find("gone-b.img"), std::string::npos) << bothMissing.err;
    EXPECT_EQ(bothMissing.err.find("gone-a.img"), std::string::npos) << bothMissing.err;

    // With this file in place the very same arguments are expected to start the machine.
    writeFile(cwd / "-x", std::string(4096, '\0'));
    ChildProcess process(runner.command(args), options);
    ASSERT_TRUE(runner.waitServing()) << process.stderrText() << runner.log();
    ASSERT_TRUE(process.signal(SIGTERM));
    auto ended = process.wait(seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0);
}

TEST_F(RunnerLifecycleTests, AClosedStandardErrorDoesNotStopTheRunner) {
    // The server that read the runner's output has gone: both streams lead
    // into a pipe nobody reads.
    auto argv = runner.command(kHeadless);
    auto options = runner.options();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The environment is merged by hand because the process is forked here. An inherited variable
    // is dropped when the options mention its name, and comes back only if they give it a value; a
    // name without a value is thus removed.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!options.env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
    }
    for (const auto& [key, value] : options.env) {
        if (value) envStrings.push_back(key + "=" + *value);
    }
    // These hold pointers into argv and envStrings, so neither may change before the exec. Both
    // lists end in a null pointer, as execve requires, and are built before the fork to leave the
    // child nothing but system calls.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_TRUE(runner.waitServing()) << runner.log();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runner.call("vm1", "/RunVZService/Info").code, 0);
    EXPECT_EQ(runner.call("vm1", "/RunVZService/Stop").code, 0);
    int status = -1;
    // Polled without blocking so that a runner that hangs fails the test after 20 seconds; the
    // call that returns the pid also reaps the child and fills in the status.
    ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds(20)));
    // The exit status means something only after a normal exit; death by a signal shows up here.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(runner.configLocked("vm1"));
}

}  // namespace
}  // namespace tesk::test
