// The real server and the real runner of the build's bundle, running the
// simulated machine: Start's outcomes, what the runner receives, the calls
// forwarded to it, root with a machine user, and runners outliving a server.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "MachineFixture.hpp"
#include "Support/InstalledMachine.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Splits the format of /proc's cmdline and environ, where a NUL ends each item. getline drops the
// delimiter and yields nothing after the last one, so "a\0b\0" gives {"a", "b"}; an empty argument
// between two others stays as an empty string.
std::vector<std::string> nulSeparated(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, '\0');) out.push_back(item);
    return out;
}

// Reads the block the process received at its last exec, not later changes it made to its own
// variables. The split is at the first '=', so "A=b=c" gives A the value "b=c"; an entry without
// '=' is dropped, and of duplicates the last one stays.
std::map<std::string, std::string> environmentOf(pid_t pid) {
    std::map<std::string, std::string> env;
    for (const auto& entry : nulSeparated(readFile("/proc/" + std::to_string(pid) + "/environ"))) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

// The Uid line holds four ids, real one first. stoul skips the tab and stops at the next one, so
// "Uid:\t1000\t1000" gives 1000. Without such a line the result is uid_t(-1), which is no user's
// id.
uid_t uidOf(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) == 0) return uid_t(std::stoul(line.substr(4)));
    }
    return uid_t(-1);
}

// Whether any live process runs as the user.
bool processOf(uid_t uid) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Names such as "self" or "meminfo" are not processes, and stol would throw on them.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = pid_t(std::stol(name));
        if (processAlive(pid) && uidOf(pid) == uid) return true;
    }
    return false;
}

// lchown changes a link itself and not its target, so nothing outside the tree changes owner. The
// recursive walk does not yield its own root, hence the separate call for it.
void chownTree(const fs::path& root, uid_t uid, gid_t gid) {
    ::lchown(root.c_str(), uid, gid);
    for (const auto& entry : fs::recursive_directory_iterator(root)) ::lchown(entry.path().c_str(), uid, gid);
}

// The real server over fresh homes, machines installed through it from the
// simulated platform's restore image. As root the runners turn into a
// machine user made for the test, unless the server itself runs as it.
class RunnerMachines {
public:
    // Makes a difference only as root, where a machine user exists. In plain mode the server stays
    // root and learns the user's name from its environment; in the other mode the server itself is
    // launched as that user and the variable is not set.
    enum class Mode { plain, serverAsMachineUser };

    explicit RunnerMachines(const fs::path& root, Mode mode = Mode::plain, EnvChanges extra = {})
        : root_(root), mode_(mode) {
        ::chmod(root.c_str(), 0755);  // the machine user walks into the homes
        if (::geteuid() == 0) {
            user_ = std::make_unique<SystemUser>("teskrun");
            EXPECT_TRUE(user_->ok());
            if (mode == Mode::plain) extra["TESK_ENGINE_VIRTUAL_MACHINE_USER"] = user_->name();
        }
        env_ = {{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "30"}};
        // The extras come last so that a test's value replaces the default: a start timeout of "3"
        // passed in wins over the "30" above.
        for (auto& [k, v] : extra) env_[k] = v;
        ipsw_ = root / "restore.ipsw";
        auto made = runProcess({(binaryDir() / "make-restore-image").string(), "--os-version", "14.1",
                                "--install-time-ms", "0", ipsw_.string()},
                               EnvChanges{});
        // A constructor cannot hold an ASSERT, which returns from its function, so a failed image
        // shows here as a failure and the test goes on.
        EXPECT_EQ(made.status, 0) << made.err;
        // Must follow the making of user_, because the settings directory is handed to that user.
        // The lease delay means a machine can be running for a while before it has an address,
        // which is why the tests poll for the address.
        writePlatformSettings({{"guest", {{"tools", true}}}, {"leaseDelayMs", 300}});
    }

    ~RunnerMachines() {
        // Runners live in sessions of their own and outlive the server.
        for (pid_t pid : runners_) ::kill(pid, SIGKILL);
        // The server goes before the wait below, since in serverAsMachineUser mode it is itself a
        // process of that user and the wait would otherwise run to its limit.
        server_.reset();
        // The user goes only once nothing runs as it (guests end with their runners).
        if (user_) eventually([&] { return !processOf(user_->uid()); }, 20s, 50ms);
    }

    // (Re)starts a server on the same homes and socket.
    bool startServer() {
        // The earlier server object is destroyed before the next one is made, so the two never
        // hold the same socket path together. Runners are not touched here: they stay in runners_
        // until the destructor.
        server_.reset();
        server_ = std::make_unique<EngineServer>(root_, env_);
        if (user_ && mode_ == Mode::serverAsMachineUser) {
            // The homes were filled by root so far; a server without root's rights could not write
            // there. This runs at each start, so files root added between two starts are handed
            // over as well.
            chownTree(root_, user_->uid(), user_->gid());
            server_->setLauncher({"setpriv", "--reuid=" + std::to_string(user_->uid()),
                                  "--regid=" + std::to_string(user_->gid()), "--clear-groups", "--"});
        } else if (umask_) {
            // With sh -c the first word after the script becomes $0, so the trailing "sh" fills
            // that place and the server's own command line becomes "$@". exec then replaces the
            // shell, which keeps the child's pid the server's pid.
            server_->setLauncher({"sh", "-c", "umask " + *umask_ + " && exec \"$@\"", "sh"});
        }
        return server_->start();
    }

    // The umask the next server starts under (octal text).
    void setUmask(std::string mask) { umask_ = std::move(mask); }

    // An installed machine written straight into the data directory, as the
    // installer leaves it, and given to the machine user.
    void makeBundle(const std::string& name) {
        // Root writes the files, so without the change of owner the runner could not rely on
        // opening its own bundle after its switch to the machine user.
        writeInstalledMachine(bundleDir(name), name);
        if (user_) chownTree(bundleDir(name), user_->uid(), user_->gid());
    }

    // Replaces the whole settings file and merges nothing: a key left out of a later call is gone
    // from the file. The "faults" call in the status test, for example, also drops the
    // leaseDelayMs set by the constructor.
    void writePlatformSettings(const json& settings) {
        const fs::path home = root_ / "data" / "tesk-platform";
        fs::create_directories(home);
        writeFile(home / "virtualization.json", settings.dump());
        // The user the runner becomes writes the guest's reports there.
        if (user_) chownTree(home, user_->uid(), user_->gid());
    }

    // Installs the machines side by side.
    void install(const std::vector<std::string>& names) {
        // The ASSERT in the loop below returns from this method only. A caller goes on after a
        // failed install and meets the failure again at its Start.
        std::vector<json> calls;
        for (const auto& name : names) calls.push_back(vmCall("Install", {{"name", name}, {"ipsw", ipsw_.string()}}));
        auto run = client(calls, true);
        for (size_t i = 0; i < names.size(); ++i) {
            ASSERT_EQ(outcome(run, int(i)), Expect("OK", "")) << names[i] << run.process.out.substr(0, 2000);
        }
    }

    // Starts and keeps the runner's pid for clean-up.
    ClientRun client(std::vector<json> calls, bool parallel = false) {
        auto run = runClient(clientPlan(server_->socketPath(), calls, parallel), root_);
        for (size_t i = 0; i < calls.size(); ++i) {
            // The list of calls and the replies share their index, so call i's method decides
            // whether the messages of reply i are read for a pid. Runners started by any other way
            // than this method would not be killed at the end.
            if (calls[i]["method"] != "/VirtualMachineService/Start") continue;
            for (auto& m : run.messages(int(i))) runners_.insert(pid_t(m.value("pid", 0)));
        }
        return run;
    }

    // Starts the machines side by side: the runners' pids in order.
    std::vector<pid_t> start(const std::vector<json>& requests) {
        // The result has one entry for each request, in the same order. A Start without a message
        // gives 0 in its place, so that the pids behind it keep their index; callers check for a
        // pid above 0 before they use it.
        std::vector<json> calls;
        for (const auto& request : requests) calls.push_back(vmCall("Start", request));
        auto run = client(calls, true);
        std::vector<pid_t> pids;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(outcome(run, int(i)).first, "OK") << outcome(run, int(i)).second << log();
            auto messages = run.messages(int(i));
            pids.push_back(messages.empty() ? 0 : pid_t(messages[0].value("pid", 0)));
        }
        return pids;
    }

    // Turns the list into an object keyed by machine name, so tests need not depend on the order
    // of the reply. Looking up an absent name gives null, which compares unequal to any state.
    json list() {
        auto run = client({vmCall("List")});
        EXPECT_EQ(outcome(run).first, "OK");
        json byName = json::object();
        for (auto& m : run.messages())
            for (auto& item : m["list"]) byName[item["name"].get<std::string>()] = item;
        return byName;
    }

    // The text of the present server only: after a restart, what the earlier server wrote is no
    // longer found here.
    std::string log() { return server_ ? server_->process().stdoutText() : ""; }
    // Searches the whole log at each poll, so a line written before the call counts too. It cannot
    // be used to wait for a second occurrence of the same text.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }
    EngineServer& server() { return *server_; }
    const SystemUser* user() const { return user_.get(); }
    // Only builds the path and does not look whether it exists; the tests also use it for machines
    // that were never installed or are already deleted.
    fs::path bundleDir(const std::string& name) const { return root_ / "data" / "tesk" / "data" / name; }
    fs::path vmLog(const std::string& name) const { return root_ / "state" / "tesk" / "logs" / "vm" / (name + ".log"); }

private:
    fs::path root_, ipsw_;
    Mode mode_;
    std::optional<std::string> umask_;
    EnvChanges env_;
    // Null unless the test runs as root, and so also the tests' switch for the checks that need a
    // machine user.
    std::unique_ptr<SystemUser> user_;
    std::unique_ptr<EngineServer> server_;
    // Pids from the replies to Start, killed by the destructor even when a test ends early on a
    // failed ASSERT.
    std::set<pid_t> runners_;
};

// Compares one runner started with options and one without. Its arguments and environment are read
// from /proc, so they are what the running process really got and not what the server says it
// passed.
TEST(RunnerMachineTest, StartsTheRealRunnerWithItsArgumentsEnvironmentAndToken) {
    TempDir dir("tesk-real");
    RunnerMachines m(dir.path());
    ASSERT_TRUE(m.startServer()) << m.log();
    m.install({"vm-a", "vm-b"});
    auto pids = m.start({{{"name", "vm-a"}, {"graphicalConsole", false}, {"vncPort", 0}}, {{"name", "vm-b"}}});
    const pid_t a = pids.at(0), b = pids.at(1);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_TRUE(processAlive(a));
    // Neither log is polled: once Start has answered, the server's line and the runner's
    // registration must already be written.
    EXPECT_NE(m.log().find("VM vm-a started with PID " + std::to_string(a)), std::string::npos);
    EXPECT_NE(readFile(m.vmLog("vm-a")).find("successfully registered VM with Engine server"), std::string::npos);

    // The process as the system sees it (as root, after its switch to the
    // machine user and its fresh start).
    auto argv = nulSeparated(readFile("/proc/" + std::to_string(a) + "/cmdline"));
    // A port of 0 is passed on as a value and not taken for an unset one, while graphicalConsole
    // false turns into a flag. The comparison covers the order and shows that nothing else is
    // added.
    EXPECT_EQ(argv, (std::vector<std::string>{appBundle().runner.string(), "vm-a", "--vnc-port", "0",
                                              "--disable-graphical-console"}));
    auto env = environmentOf(a);
    EXPECT_EQ(env["XDG_DATA_HOME"], m.server().dataHome().string());
    EXPECT_EQ(env["XDG_STATE_HOME"], m.server().stateHome().string());
    EXPECT_EQ(env["TESK_ENGINE_SOCK"], m.server().socketPath());
    EXPECT_EQ(env["TESK_ENGINE_LOG_FILE"], m.vmLog("vm-a").string());
    const std::string token = env["TESK_ENGINE_REGISTRATION_TOKEN"];
    EXPECT_EQ(token.size(), 64u);
    // Each runner gets a token of its own; a shared one would make the two equal here.
    EXPECT_NE(environmentOf(b)["TESK_ENGINE_REGISTRATION_TOKEN"], token);
    if (m.user()) {
        EXPECT_EQ(env["TESK_ENGINE_VIRTUAL_MACHINE_USER"], m.user()->name());
        EXPECT_EQ(uidOf(a), m.user()->uid());
        EXPECT_EQ(uidOf(b), m.user()->uid());
    }
    // Its own session.
    EXPECT_EQ(::getsid(a), a);
}

// One machine for each outcome: started, already running, missing, unreadable settings and too
// slow. The slow case comes last because it changes the platform's settings for every runner
// started after it.
TEST(RunnerMachineTest, EachWayTheRealRunnerEndsAStartGivesItsStatus) {
    TempDir dir("tesk-real");
    RunnerMachines m(dir.path(), RunnerMachines::Mode::plain,
                     // Room for a loaded machine to stop its runner once asked.
                     {{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "3"}, {"TESK_ENGINE_STOP_TIMEOUT", "2"}});
    ASSERT_TRUE(m.startServer()) << m.log();
    m.install({"vm-ok", "vm-corrupt", "vm-slow"});
    // A lone brace is the start of an object that never ends, so the file opens but does not
    // parse.
    writeFile(m.bundleDir("vm-corrupt") / "config.json", "{");
    // Keeps the rewritten file the machine user's, so that the runner fails on its content and not
    // on access to it.
    if (m.user()) chownTree(m.bundleDir("vm-corrupt"), m.user()->uid(), m.user()->gid());

    // These calls are not parallel: the second Start has to find vm-ok already running, which
    // holds only after the first has been answered.
    auto run = m.client({vmCall("Start", {{"name", "vm-ok"}}), vmCall("Start", {{"name", "vm-ok"}}),
                         vmCall("Start", {{"name", "vm-missing"}}), vmCall("Start", {{"name", "vm-corrupt"}})});
    ASSERT_EQ(outcome(run, 0).first, "OK") << outcome(run, 0).second;
    EXPECT_EQ(outcome(run, 1), Expect("INTERNAL", "VM vm-ok is already running"));
    // The runner's error line is the whole status text.
    EXPECT_EQ(outcome(run, 2), Expect("INTERNAL", "Process failed due to: Error: cannot open " +
                                                      (m.bundleDir("vm-missing") / "config.json").string() +
                                                      ": No such file or directory"));
    EXPECT_EQ(outcome(run, 3),
              Expect("INTERNAL", "Process failed due to: Error: dataCorrupted: the data is not valid JSON"));
    // The server notes a runner's exit apart from answering the call, so the line is waited for.
    EXPECT_TRUE(m.waitForLog("VM vm-corrupt exited with code 1"));
    EXPECT_TRUE(m.waitForLog("VM vm-missing exited with code 1"));
    EXPECT_NE(m.log().find("] VM vm-missing: Error: cannot open "), std::string::npos);

    // A platform slow to start the machine: Start gives up, the runner starts on.
    m.writePlatformSettings({{"guest", {{"tools", false}}}, {"faults", {{"start", {{"delayMs", 6000}}}}}});
    // The start takes 6 s against a limit of 3 s, so Start gives up about halfway. The remaining 3
    // s or so are the window in which List and the first Delete below meet a runner that does not
    // serve yet.
    auto slow = m.client({vmCall("Start", {{"name", "vm-slow"}})});
    EXPECT_EQ(outcome(slow), Expect("INTERNAL", "Timed out waiting for VM vm-slow to start."));
    // Only the lower bound is checked: the call must not give up before its limit, while a loaded
    // machine may take longer.
    EXPECT_GE(slow.status()["seconds"].get<double>(), 3.0);
    auto listed = m.list();
    // The timeout ended the call, not the runner: List already counts it as running.
    EXPECT_EQ(listed["vm-slow"]["state"], "running");
    EXPECT_EQ(listed["vm-ok"]["state"], "running");
    // Not serving yet, it cannot be asked to stop: its bundle stays.
    auto early = m.client({vmCall("Delete", {{"name", "vm-slow"}, {"force", true}})});
    EXPECT_EQ(outcome(early), Expect("FAILED_PRECONDITION", "VM vm-slow did not stop"));
    EXPECT_TRUE(fs::exists(m.bundleDir("vm-slow") / "config.json"));
    // Once it serves, a forced Delete stops it and removes the bundle.
    ASSERT_TRUE(eventually([&] { return readFile(m.vmLog("vm-slow")).find("server listening on") != std::string::npos; },
                           20s));
    // The same request as the one refused above; only the runner's readiness has changed in
    // between.
    auto deleted = m.client({vmCall("Delete", {{"name", "vm-slow"}, {"force", true}})});
    EXPECT_EQ(outcome(deleted), Expect("OK", ""));
    EXPECT_FALSE(fs::exists(m.bundleDir("vm-slow")));
    // Code 0 shows that the runner ended in order when asked, and was not killed.
    EXPECT_TRUE(m.waitForLog("VM vm-slow exited with code 0"));
}

TEST(RunnerMachineTest, ForwardsCallsToTheRealRunnerAndPassesItsStatusesOn) {
    TempDir dir("tesk-real");
    RunnerMachines m(dir.path());
    ASSERT_TRUE(m.startServer()) << m.log();
    m.install({"vm-head", "vm-window", "vm-gone"});
    auto pids = m.start({{{"name", "vm-head"}, {"graphicalConsole", false}}, {{"name", "vm-window"}}, {{"name", "vm-gone"}}});
    const pid_t head = pids.at(0), window = pids.at(1), gone = pids.at(2);

    // Running at once; the address once the simulated lease is there.
    auto listed = m.list();
    for (const char* name : {"vm-head", "vm-window", "vm-gone"}) EXPECT_EQ(listed[name]["state"], "running") << name;
    std::string ip;
    // An entry without "ip" counts as an empty address. The lambda writes to the outer variable,
    // so the address that ended the wait is the one checked below.
    ASSERT_TRUE(eventually([&] {
        ip = m.list()["vm-head"].value("ip", "");
        return !ip.empty();
    }, 20s));
    EXPECT_EQ(ip.rfind("192.168.64.", 0), 0u) << ip;
    if (m.user()) {
        // A root server shares the simulated network's state with its
        // machine user's group only.
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / "data" / "tesk-platform" / "network").c_str(), &st), 0);
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be
        // exactly 0770 with none of them set.
        EXPECT_EQ(st.st_mode & 07777, 0770u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, m.user()->gid());
    }

    // The order matters, as the calls run one after the other. Console and Repartition need
    // vm-window running, so its Stop follows them, and Edit on vm-head is refused because that
    // machine still runs after its Restart.
    std::vector<std::pair<json, Expect>> rows = {
        {vmCall("Console", {{"name", "vm-head"}}), {"FAILED_PRECONDITION", "graphical console is disabled"}},
        {vmCall("Console", {{"name", "vm-window"}}), {"OK", ""}},
        {vmCall("Restart", {{"name", "vm-head"}}), {"OK", ""}},
        {vmCall("Repartition", {{"name", "vm-window"}, {"diskSizeGb", "80"}}), {"OK", ""}},
        {vmCall("Edit", {{"vmName", "vm-head"}, {"cpu", 3}}), {"INVALID_ARGUMENT", "VM vm-head is currently running"}},
        {vmCall("Stop", {{"name", "vm-window"}}), {"OK", ""}},
        {vmCall("Delete", {{"name", "vm-gone"}, {"force", true}}), {"OK", ""}},
    };
    std::vector<json> calls;
    for (auto& row : rows) calls.push_back(row.first);
    auto run = m.client(calls);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(outcome(run, int(i)), rows[i].second) << rows[i].first.dump();

    // Stop and Delete may answer before the process is gone, so its end is polled. The bundle is
    // looked at without a wait of its own.
    EXPECT_TRUE(eventually([&] { return !processAlive(window); }, 20s));
    EXPECT_TRUE(eventually([&] { return !processAlive(gone); }, 20s));
    EXPECT_FALSE(fs::exists(m.bundleDir("vm-gone")));
    EXPECT_TRUE(m.waitForLog("VM vm-window exited with code 0"));
    // The restarted runner is the same process and still serves.
    EXPECT_TRUE(processAlive(head));
    // The three machines end in three different ways: restarted and running, stopped but still
    // listed, and deleted and so absent.
    listed = m.list();
    EXPECT_EQ(listed["vm-head"]["state"], "running");
    EXPECT_EQ(listed["vm-window"]["state"], "stopped");
    EXPECT_FALSE(listed.contains("vm-gone"));
    const std::string log = m.log();
    for (const char* line : {"VM vm-head restarted", "VM vm-window graphical console window toggled",
                             "VM vm-window disk repartitioned", "VM vm-window stopped", "VM vm-gone deleted"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // The restart has to show in the runner's own log as well, since the server's line alone would
    // not prove that the runner acted on the call.
    const std::string runnerLog = readFile(m.vmLog("vm-head"));
    EXPECT_NE(runnerLog.find("Successfully restarted VM"), std::string::npos) << runnerLog;
}

TEST(RunnerMachineTest, AServerRunAsTheMachineUserStartsListsAndStopsRealRunners) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the user";
    TempDir dir("tesk-real");
    RunnerMachines m(dir.path(), RunnerMachines::Mode::serverAsMachineUser);
    ASSERT_TRUE(m.startServer()) << m.log();
    // setpriv replaces itself with the server, so the child's pid is the server's and its uid is
    // the one after the switch.
    EXPECT_EQ(uidOf(m.server().process().pid()), m.user()->uid());
    m.install({"vm-user"});
    const pid_t pid = m.start({{{"name", "vm-user"}}}).at(0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(uidOf(pid), m.user()->uid());
    EXPECT_EQ(m.list()["vm-user"]["state"], "running");
    // An address appears only if the simulated network's state can also be used without root's
    // rights.
    EXPECT_TRUE(eventually([&] { return !m.list()["vm-user"].value("ip", "").empty(); }, 20s)) << m.log();
    EXPECT_EQ(outcome(m.client({vmCall("Stop", {{"name", "vm-user"}})})), Expect("OK", ""));
    EXPECT_TRUE(eventually([&] { return !processAlive(pid); }, 20s));
}

// A root server started under a strict umask still lays its directories out
// for the machine user: every top the runner walks through is the group's,
// and the runner, as that user, starts the machine.
TEST(RunnerMachineTest, ARootServerUnderAStrictUmaskLetsTheMachineUserStartItsMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the user";
    // Both masks would spoil a plain mkdir: 0770 becomes 0700 under 077, and 0750 under 027. The
    // modes expected below therefore come about only if the server sets them itself after making
    // the directories.
    for (const char* mask : {"077", "027"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        TempDir dir("tesk-umask");
        RunnerMachines m(dir.path());
        m.setUmask(mask);
        ASSERT_TRUE(m.startServer()) << m.log();
        const fs::path dataTop = m.server().dataHome() / "tesk", stateTop = m.server().logDir().parent_path();
        // Two kinds of directory: at 0750 the group may enter and read but not add or rename
        // entries, and at 0770 it may also write. The kinds lie inside each other, so a 0750
        // parent protects the names of its 0770 children.
        for (const auto& [path, mode] : std::vector<std::pair<fs::path, mode_t>>{
                 {dataTop, 0750}, {stateTop, 0750}, {dataTop / "data", 0770}, {dataTop / "image", 0770},
                 {dataTop / "ipsw", 0770}, {dataTop / "tmp", 0770}, {dataTop / "run", 0770},
                 {m.server().logDir(), 0750}, {m.server().logDir() / "vm", 0770}}) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, mode) << path;
            EXPECT_EQ(st.st_uid, 0u) << path;
            EXPECT_EQ(st.st_gid, m.user()->gid()) << path;
        }
        // The homes the server made above its trees are passable too.
        for (const fs::path& home : {m.server().dataHome(), m.server().stateHome()}) {
            struct stat st {};
            ASSERT_EQ(::stat(home.c_str(), &st), 0) << home;
            // Only the execute bits are checked, since passing through a directory needs no more.
            // A home left at 0700 by the umask 077 would fail here and shut the machine user out
            // of all below it.
            EXPECT_EQ(st.st_mode & 0111, 0111u) << home;
        }
        // Writing the bundle directly leaves Start as the step under test, without an install that
        // could fail first.
        m.makeBundle("vm-umask");
        const pid_t pid = m.start({{{"name", "vm-umask"}}}).at(0);
        ASSERT_GT(pid, 0) << readFile(m.vmLog("vm-umask"));
        EXPECT_EQ(uidOf(pid), m.user()->uid());
        EXPECT_EQ(m.list()["vm-umask"]["state"], "running");
        EXPECT_EQ(outcome(m.client({vmCall("Stop", {{"name", "vm-umask"}})})), Expect("OK", ""));
        // The runner has to be gone before the next round makes its own server and user.
        EXPECT_TRUE(eventually([&] { return !processAlive(pid); }, 20s));
    }
}

TEST(RunnerMachineTest, RealRunnersOutliveASigtermedServerAndTheNextOneStopsThem) {
    TempDir dir("tesk-real");
    RunnerMachines m(dir.path());
    ASSERT_TRUE(m.startServer()) << m.log();
    m.install({"vm-1", "vm-2"});
    auto runners = m.start({{{"name", "vm-1"}}, {{"name", "vm-2"}}});
    auto stopped = m.server().stop(SIGTERM, 30s);
    EXPECT_FALSE(stopped.timedOut);
    EXPECT_EQ(stopped.status, 0);
    // Looked at right after the server has exited: the runners must not end with the process that
    // launched them.
    for (pid_t pid : runners) EXPECT_TRUE(processAlive(pid)) << pid;

    // Same homes and same socket, but a new process that has launched none of these runners.
    ASSERT_TRUE(m.startServer()) << m.log();
    for (const char* name : {"vm-1", "vm-2"}) {
        // This server has answered no Start, so the state and address it lists belong to runners
        // it had to find again.
        EXPECT_TRUE(eventually([&] { return !m.list()[name].value("ip", "").empty(); }, 20s)) << name;
        EXPECT_EQ(m.list()[name]["state"], "running");
    }
    auto stops = m.client({vmCall("Stop", {{"name", "vm-1"}}), vmCall("Stop", {{"name", "vm-2"}})});
    EXPECT_EQ(outcome(stops, 0), Expect("OK", ""));
    EXPECT_EQ(outcome(stops, 1), Expect("OK", ""));
    // The pids are those from before the restart, which proves that the second server stopped the
    // original runners and not replacements.
    for (pid_t pid : runners) EXPECT_TRUE(eventually([&] { return !processAlive(pid); }, 20s)) << pid;
    auto listed = m.list();
    EXPECT_EQ(listed["vm-1"]["state"], "stopped");
    EXPECT_EQ(listed["vm-2"]["state"], "stopped");
}

}  // namespace
}  // namespace tesk::test
