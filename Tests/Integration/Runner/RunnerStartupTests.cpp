/*
 * Covers starts that are refused and starts made as root. A table of command lines runs against a
 * machine whose lock the test itself holds, so that a refusal can be told from a failed attempt at
 * the lock. The root tests name a machine user in the environment, start the runner with asRoot
 * set, and look at who it has become, which files changed owner and what it reports; they skip
 * themselves without root. Two small parsers turn the kernel's status file of a process into sets
 * of ids for these comparisons.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "Integration/Runner/RunnerHarness.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

struct StartupCase {
    // Used as the test's name, so it has to be unique and free of spaces and dashes.
    const char* name;
    std::vector<std::string> args;
    int status;
    // It has to follow the prefix directly, but may stop before the end of the runner's text.
    const char* message;  // on standard error after "Error: "
};

// Has no shared setup: the test body makes its own harness, so each row gets fresh homes.
class RunnerStartupTests : public ::testing::TestWithParam<StartupCase> {};

TEST_P(RunnerStartupTests, RefusesBeforeAnythingIsLockedOrBound) {
    const auto& c = GetParam();
    RunnerHarness runner;
    runner.makeBundle("vm1");
    // Holding the machine's lock shows that the runner never got to it: it
    // would report the machine as running instead.
    int fd = ::open((runner.bundle("vm1") / "config.json").c_str(), O_RDWR | O_CLOEXEC);
    // The lock belongs to this open descriptor and conflicts with one taken by another process, so
    // it has to stay open until the runner has ended. A failed open is caught here too, as flock
    // refuses a descriptor of -1.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto result = runner.runToEnd(c.args);
    ::close(fd);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(std::string("Error: ") + c.message), std::string::npos) << result.err;
    // This is part of what a runner prints when it finds config.json locked, so its absence shows
    // that the refusal came earlier.
    EXPECT_EQ(result.err.find("already running"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(runner.socketPath("vm1"))));
}

// The flag rows give values such as 1, false and true as well as none after the equals sign, and
// expect the same refusal: a flag's value is not interpreted. The newline that ends the
// ExtraArguments text pins the end of the list, so a fourth name after "three" would fail. The bad
// mount and the missing bundle expect 1 where the other rows expect 64.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerStartupTests,
    ::testing::Values(
        StartupCase{"FullUIWithoutConsole",
                    {"vm1", "--enable-full-ui", "--disable-graphical-console"},
                    64,
                    "The graphical console cannot be disabled when the UI is enabled."},
        StartupCase{"NoName", {}, 64, ""},
        StartupCase{"UnknownOption", {"vm1", "--bogus"}, 64, ""},
        StartupCase{"Version", {"vm1", "--version"}, 64, ""},
        StartupCase{"AttachDiskWithoutValue", {"vm1", "--attach-disk"}, 64, ""},
        StartupCase{"RecoveryWithAValue", {"vm1", "--recovery=1"}, 64,
                    "recovery was given a disallowed flag override"},
        StartupCase{"RecoveryWithAFalseValue", {"vm1", "--recovery=false"}, 64,
                    "recovery was given a disallowed flag override"},
        StartupCase{"RecoveryWithATrueValue", {"vm1", "--recovery=true"}, 64,
                    "recovery was given a disallowed flag override"},
        StartupCase{"RecoveryWithAnEmptyValue", {"vm1", "--recovery="}, 64,
                    "recovery was given a disallowed flag override"},
        StartupCase{"FullUIWithAnEmptyValue", {"--enable-full-ui={}", "vm1"}, 64,
                    "enable-full-ui was given a disallowed flag override"},
        StartupCase{"HelpWithAValue", {"vm1", "--help=true"}, 64, "help was given a disallowed flag override"},
        StartupCase{"ExtraArguments", {"vm1", "one", "two", "three"}, 64,
                    "The following arguments were not expected: one two three\n"},
        StartupCase{"ConsoleFlagWithAValue", {"vm1", "--disable-graphical-console=no"}, 64,
                    "disable-graphical-console was given a disallowed flag override"},
        StartupCase{"FullUIWithAValue", {"vm1", "--enable-full-ui=0"}, 64,
                    "enable-full-ui was given a disallowed flag override"},
        StartupCase{"NameOutsideTheRule",
                    {"../x"},
                    64,
                    "The vm name of '../x' is not valid; should follow the regex: "
                    "[A-Za-z0-9][-_A-Za-z0-9]*[A-Za-z0-9]."},
        StartupCase{"BadMount", {"vm1", "--mount", "/a:/b:/c"}, 1, "Invalid mount format. Use <src>:<dst>"},
        StartupCase{"MissingBundle", {"ghost"}, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Data directories that cannot be made stop the runner with the line every
// engine program prints.
TEST(RunnerLayout, DataDirectoriesThatCannotBeMadeStopItWithOneLine) {
    RunnerHarness runner;
    runner.makeBundle("vm1");
    // A regular file stands where a parent directory is needed. Making "file/d" then fails for any
    // user, root included, so the test does not depend on permissions.
    writeFile(runner.root() / "file", "not a folder");
    auto result = runner.runToEnd({"vm1", "--disable-graphical-console"},
                                  {{"XDG_DATA_HOME", (runner.root() / "file" / "d").string()}});
    EXPECT_EQ(result.status, 1) << result.err;
    // A search from the back limited to position 0 matches only at the very start, so nothing may
    // be printed before this line.
    EXPECT_EQ(result.err.rfind("error creating data directories: ", 0), 0u) << result.err;
    // One newline in all: neither a log line nor a second error may follow.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// Root of the process table's view of a process.
std::map<std::string, std::string> procStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    // If the process has gone, the file does not open, the loop does not run and the map stays
    // empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // A line such as "Uid:", a tab and "1000 1000 1000 1000" gives the key "Uid" and the value
        // from the first digit on. The first colon splits, so later ones stay in the value.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        // A value of nothing but blanks finds no position, and the erase then clears it whole.
        value.erase(0, value.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

// Duplicates fold together: "1000 1000 1000 1000" becomes {1000}, while "1000 0 1000 1000" becomes
// {0, 1000}. Reading stops at the first word that is not a number, and an empty text gives an
// empty set.
std::set<long> numbers(const std::string& text) {
    std::set<long> out;
    std::istringstream in(text);
    for (long n; in >> n;) out.insert(n);
    return out;
}

class RunnerAsRootTests : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the tests below may dereference
        // runnerUser(), which is null without root.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
};

TEST_F(RunnerAsRootTests, RefusesWithoutAMachineUserOrWithARootOne) {
    RunnerHarness runner;
    runner.makeBundle("vm1");
    // The last argument keeps the process root; without it the harness would switch to its test
    // user and the refusal would not be reached.
    auto none = runner.runToEnd({"vm1", "--disable-graphical-console"}, {}, std::chrono::seconds(20), true);
    EXPECT_EQ(none.status, 1);
    // The whole of standard error is compared, so not even a log line may come with the message.
    EXPECT_EQ(none.err, "Error: Cannot start runvz as root.\n");
    // Nothing is logged as root.
    EXPECT_FALSE(fs::exists(runner.logFile()));

    // Its name is not "root" but its uid is 0, so the runner has to judge the user by uid to
    // refuse it.
    TestUser rootAlias(true);
    ASSERT_TRUE(rootAlias.ok());
    auto alias = runner.runToEnd({"vm1", "--disable-graphical-console"},
                                 {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", rootAlias.name()}}, std::chrono::seconds(20),
                                 true);
    // A runner that went on re-executing itself because it still found itself root would run into
    // the limit here.
    EXPECT_FALSE(alias.timedOut);
    EXPECT_EQ(alias.status, 1);
    EXPECT_EQ(alias.err, "Error: Cannot start runvz as root.\n");

    // A name that cannot be looked up fails with a message of its own, not with the refusal of
    // root.
    auto unknown = runner.runToEnd({"vm1"}, {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", "no-such-user-tesk"}},
                                   std::chrono::seconds(20), true);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Error: Failed to setup runvz process: cannot get uid and gid\n");
}

// The log named below the machine user's link to a root directory: the root
// file there stays root's, and the runner, the machine user by then, says
// why it was not handed over.
TEST_F(RunnerAsRootTests, ALogBelowTheMachineUsersLinkIsNotHandedOver) {
    RunnerHarness runner;
    const TestUser& user = *runnerUser();
    // Has to come before the directories below are made: it covers everything under the harness's
    // root and would give the root-owned ones away too.
    runner.handOver();
    const fs::path roots = runner.root() / "roots", users = runner.root() / "users";
    fs::create_directories(roots);
    fs::create_directories(users);
    ASSERT_EQ(::chown(users.c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(::chown(roots.c_str(), 0, 0), 0);
    // Known content, so that a single line appended by the runner would show at the end.
    writeFile(roots / "runner.log", "root's\n");
    ASSERT_EQ(::chown((roots / "runner.log").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((roots / "runner.log").c_str(), 0644), 0);
    fs::create_symlink(roots, users / "logs");
    // Changes the owner of the link itself; chown would follow it and hand the root directory to
    // the user.
    ASSERT_EQ(::lchown((users / "logs").c_str(), user.uid(), user.gid()), 0);
    // Resolves through the user's link to runner.log in the root directory, though the path as
    // written lies below the user's own.
    const fs::path named = users / "logs" / "runner.log";
    // A machine that is not there ends the runner at once, after the switch.
    auto r = runner.runToEnd({"missing-vm", "--disable-graphical-console"},
                             {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()},
                              {"TESK_ENGINE_LOG_FILE", named.string()}},
                             std::chrono::seconds(20), true);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("The log file " + named.string() +
                         " is not handed to the machine user: it is reached through a link of another user"),
              std::string::npos)
        << r.err;
    struct stat st {};
    // Reads the file by its direct path: owner, group and content all have to be as they were set
    // up.
    ASSERT_EQ(::stat((roots / "runner.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(readFile(roots / "runner.log"), "root's\n");
}

TEST_F(RunnerAsRootTests, ReexecutesOnceAsTheMachineUser) {
    // The harness's own test user is the machine user here.
    RunnerHarness runner;
    const TestUser& user = *runnerUser();
    runner.makeBundle("vm1");
    runner.handOver();
    // Started as root with the machine user named, so the switch of user is the runner's own doing
    // and not the harness's.
    auto process = runner.start({"vm1", "--disable-graphical-console"},
                                {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}}, true);
    ASSERT_TRUE(runner.waitServing()) << process->stderrText() << runner.log();
    // An exec keeps the process id, so the id of the process first started leads to the runner
    // after its switch.
    auto status = procStatus(process->pid());
    const std::set<long> uid = {long(user.uid())}, gid = {long(user.gid())};
    // The kernel lists the real, effective, saved and file system ids. A set of one number proves
    // that all four changed, so no saved id is left to return to root with.
    EXPECT_EQ(numbers(status["Uid"]), uid);
    EXPECT_EQ(numbers(status["Gid"]), gid);
    // The expected list is the user's primary group and those the user database names. A group
    // kept from root would be an extra member and fail the comparison.
    std::set<long> groups = {long(user.gid())};
    for (gid_t g : user.groups()) groups.insert(long(g));
    EXPECT_EQ(numbers(status["Groups"]), groups);
    // The process has to be running the runner's own binary after the switch, not a helper that
    // started it.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(process->pid()) + "/exe"), appBundle().runner);
    struct stat st {};
    ASSERT_EQ(::stat(runner.logFile().c_str(), &st), 0);
    // The test itself is root, so a log created before the switch and not handed over would belong
    // to uid 0.
    EXPECT_EQ(st.st_uid, user.uid());

    ASSERT_TRUE(process->signal(SIGTERM));
    auto ended = process->wait(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0) << ended->err;
}

// The machine user's runner says of each shared directory it leaves out why:
// missing, or out of that user's reach (which root would not see).
TEST_F(RunnerAsRootTests, SharedDirectoriesThatCannotBeUsedAreNamedWithTheReason) {
    RunnerHarness runner;
    const TestUser& user = *runnerUser();
    runner.makeBundle("vm1");
    runner.handOver();
    // Lies outside the harness's directory, so handing that over does not change who owns these
    // places.
    TempDir places("tesk-shares");
    fs::create_directories(places / "closed" / "inner");
    // Other users must be able to pass through the parent. Otherwise the missing directory would
    // be out of reach as well, and the two reasons could not be told apart.
    fs::permissions(places.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    // Leaves the directory to its owner, root. The one inside exists, but the machine user cannot
    // pass through to it, while a check made as root would succeed.
    fs::permissions(places / "closed", fs::perms::owner_all);
    struct Row {
        fs::path source;
        std::string logged;
    };
    // The first path exists but is closed off, the second is absent under an open parent, so the
    // logged reasons have to differ.
    const std::vector<Row> rows = {
        {places / "closed" / "inner",
         "Directory " + (places / "closed" / "inner").string() + " cannot be reached by the machine user: Permission denied"},
        {places / "missing", "Directory " + (places / "missing").string() + " does not exist on the system"},
    };
    std::vector<std::string> args{"vm1", "--disable-graphical-console"};
    for (const auto& row : rows) {
        args.push_back("--mount");
        // Gives a mount such as "<places>/missing:/Volumes/share", source before the colon and
        // destination after it.
        args.push_back(row.source.string() + ":/Volumes/share");
    }
    auto process = runner.start(args, {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}}, true);
    // Reaching this point shows that an unusable share is left out and does not end the start.
    ASSERT_TRUE(runner.waitServing()) << process->stderrText() << runner.log();
    // Read once, after the server listens: both reasons have to be in the log by then.
    const std::string log = runner.log();
    for (const auto& row : rows) EXPECT_NE(log.find(row.logged), std::string::npos) << row.logged << "\n" << log;
    ASSERT_TRUE(process->signal(SIGTERM));
    auto ended = process->wait(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0) << ended->err;
}

}  // namespace
}  // namespace tesk::test
