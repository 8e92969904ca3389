// Every call root's server, its runners and root's commands make over a
// session with a machine user, traced from the first instruction to the
// exit: none names a path the machine user may bend while it works as
// file-system user 0 (scripts/check-root-trace.py judges the traces). And
// the checker itself fails on calls of that kind planted in a tiny program.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLIVMSupport.hpp"
#include "Support/RegistryHarness.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tesk::test {
namespace {

const fs::path& checker() {
    static const fs::path path = sourceDir() / "scripts" / "check-root-trace.py";
    return path;
}

// The trace's prefix: every thread, descriptors named by their paths.
std::vector<std::string> traced(const fs::path& output, const std::vector<std::string>& argv) {
    // The %creds calls are traced along with the path calls because they change the user that
    // later path calls run as. --seccomp-bpf needs -f and stops the program just for the listed
    // calls, and -s 4096 raises the usual limit of 32 characters for printed strings. The
    // program's own arguments must come last, after strace's options.
    std::vector<std::string> all{"strace", "-f", "--seccomp-bpf", "-y", "-qq", "-s", "4096", "-e", "signal=none",
                                 "-e", "trace=%file,%creds,%process,bind,connect", "-o", output.string()};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// Owner, group, mode (and a link's target) of everything below root, one
// JSON object a line: what the machine user could change at that moment.
void snapshot(const fs::path& root, const fs::path& into) {
    std::ofstream out(into, std::ios::app);
    // Writes one entry. The mask 07777 keeps the permission bits with setuid, setgid and sticky
    // and drops the file type, which goes into "type" instead; there, whatever is neither a
    // directory nor a link counts as "f", pipes and sockets included.
    auto record = [&](const fs::path& p) {
        struct stat st {};
        // lstat describes a link itself, not what it points to. Running processes may remove
        // entries during the walk, so one that has gone is left out and is no error.
        if (::lstat(p.c_str(), &st) != 0) return;
        nlohmann::json e = {{"path", p.string()},
                            {"type", S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : "f"},
                            {"uid", st.st_uid},
                            {"gid", st.st_gid},
                            {"mode", st.st_mode & 07777}};
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            e["target"] = fs::read_symlink(p, ec).string();
        }
        out << e.dump() << "\n";
    };
    record(root);
    std::error_code ec;
    // The iterator lists links to directories without entering them. With the error code in place
    // of exceptions, a failing step ends the walk and keeps what was written so far.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        record(it->path());
    }
}

// The checker's exit status, and its two output streams joined into one text. The tests read 0 as
// a pass and 1 as a finding.
struct Checked {
    int status = -1;
    std::string out;
};

// Turns its arguments into the checker's command line: the options are repeated for each snapshot
// and place, and the traces follow as plain arguments. A place {"data", "/x"} becomes --place
// data=/x.
Checked check(const SystemUser& user, const std::vector<fs::path>& traces, const std::vector<fs::path>& snapshots,
              const EnvChanges& places, const std::optional<fs::path>& allow = std::nullopt) {
    std::vector<std::string> argv{kPython3, checker().string(), "--uid", std::to_string(user.uid()), "--gid",
                                  std::to_string(user.gid())};
    for (const auto& s : snapshots) argv.insert(argv.end(), {"--snapshot", s.string()});
    for (const auto& [k, v] : places) argv.insert(argv.end(), {"--place", k + "=" + v.value_or("")});
    if (allow) argv.insert(argv.end(), {"--allow", allow->string()});
    for (const auto& t : traces) argv.push_back(t.string());
    auto r = runProcess(argv, EnvChanges{}, std::nullopt, 120s);
    return {r.status, r.out + r.err};
}

// Status 0 from strace -V shows that the tool is installed and starts. It does not show that
// tracing is permitted here.
bool traceable() { return runProcess({"strace", "-V"}, EnvChanges{}).status == 0; }

// The traced program's own process id: the tracer's child.
pid_t tracee(pid_t tracer) {
    // The kernel lists the child ids in this file separated by spaces, and stol takes the first:
    // "812 815 " gives 812. An empty list gives -1, which a caller must check before using it with
    // kill.
    const std::string children = readFile("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                                          "/children");
    return children.empty() ? -1 : pid_t(std::stol(children));
}

TEST(RootCallTrace, ASessionOfRootsServerAndCommandsNamesNoPathTheMachineUserMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    ASSERT_TRUE(traceable()) << "strace is missing (scripts/setup.sh installs it)";
    SystemUser user("tesktrc");
    ASSERT_TRUE(user.ok());
    RegistryHarness registry;
    CLIHome home("tesk-root-trace", EngineSocket::runDirectory);
    ::chmod(home.path().c_str(), 0755);
    // The machine user can reach its files only if it may pass through each directory above them,
    // so all of them from the data home up to the home are opened to it.
    for (fs::path p = home.dataHome(); p != home.path() && p.has_parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    // The machine user's own directory, where root's commands name places.
    const fs::path mine = home.path() / "mine";
    fs::create_directories(mine / "logs");
    // As owner of these two directories the machine user could swap names in them while root works
    // there. The export, the import and the foreground machine's log below all name places inside
    // mine.
    ASSERT_EQ(::chown(mine.c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(::chown((mine / "logs").c_str(), user.uid(), user.gid()), 0);
    const fs::path traces = home.path() / "traces";
    fs::create_directories(traces);
    const fs::path ipsw = home.path() / "restore.ipsw";
    // Runs without strace, so making the image adds nothing to the traces that are judged.
    auto made = runProcess({(binaryDir() / "make-restore-image").string(), "--os-version", "14.1",
                            "--install-time-ms", "100", ipsw.string()},
                           EnvChanges{});
    ASSERT_EQ(made.status, 0) << made.err;

    EnvChanges asRoot{{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}, {"CI", "true"}};
    ProcessOptions options;
    options.env = home.env();
    // These settings are laid over home.env() and win where both name the same variable.
    for (auto& [k, v] : asRoot) options.env[k] = v;
    options.workingDirectory = home.path();
    options.timeout = 180s;
    const std::string cli = appBundle().cli.string();

    std::vector<fs::path> traceFiles, snapshots;
    int step = 0;
    // Hands out a new trace file and records it in traceFiles, so each trace made here also
    // reaches the checker. The running number keeps repeated commands apart: the server gets
    // 1-server-start.trace and the first command 2-vm-run.trace.
    auto nextTrace = [&](const std::string& what) {
        std::string name = std::to_string(++step) + "-" + what;
        for (auto& c : name)
            if (c == ' ' || c == '/' || c == ':') c = '_';
        traceFiles.push_back(traces / (name + ".trace"));
        return traceFiles.back();
    };
    // Owners and modes change during the session, so the checker gets a series of snapshots and
    // not one state. The file name uses the list's size before the push, which makes the first one
    // snapshot-0.jsonl.
    auto takeSnapshot = [&] {
        snapshots.push_back(traces / ("snapshot-" + std::to_string(snapshots.size()) + ".jsonl"));
        snapshot(home.path(), snapshots.back());
    };
    // Runs one command under its own trace and takes a snapshot afterwards. The trace is named
    // after the first two words, so args must hold at least two.
    auto run = [&](const std::vector<std::string>& args, EnvChanges extra = {}) {
        SCOPED_TRACE(shownCommand("tesk-engine", args));
        ProcessOptions o = options;
        for (auto& [k, v] : extra) o.env[k] = v;
        std::vector<std::string> argv{cli};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = runProcess(traced(nextTrace(args[0] + "-" + args[1]), argv), o);
        takeSnapshot();
        return r;
    };
    auto state = [&](const std::string& name) {
        // Asks without a trace, so polling creates no trace files. Output that is not JSON, or a
        // list without exactly one entry, gives an empty string; the callers' polling then simply
        // tries again.
        auto r = runProcess({cli, "vm", "list", "-o", "json", name}, options);
        auto listed = nlohmann::json::parse(r.out, nullptr, false);
        return listed.is_array() && listed.size() == 1 ? listed[0].value("state", "") : std::string();
    };
    // Stops the machine under a trace and then polls, so that the next step begins only once the
    // state reads "stopped" or 60 seconds have passed.
    auto stopped = [&](const std::string& name) {
        auto r = run({"vm", "stop", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(eventually([&] { return state(name) == "stopped"; }, 60s, 50ms)) << state(name);
    };

    // The server and every runner it starts, under one trace to its exit.
    ChildProcess server(traced(nextTrace("server-start"), {cli, "server", "start"}), options);
    // The first vm list that succeeds shows that the server answers. The commands below are not
    // started before that.
    ASSERT_TRUE(eventually([&] { return runProcess({cli, "vm", "list"}, options).status == 0; }, 60s, 50ms))
        << server.stderrText();
    takeSnapshot();

    const std::string reg = registry.hostPort() + "/tesk/";
    struct Step {
        std::vector<std::string> args;
        std::string waitFor = {};  // a machine it starts, to be stopped again
    };
    // The order matters, since later steps use names made by earlier ones: installed is saved as
    // base, base is exported and comes back as imported, imported yields made, and made is cloned.
    // Both pushes come before the pulls of the same references.
    const std::vector<Step> steps = {
        {{"vm", "run", "installed", "--ipsw", ipsw.string(), "--disk-size", "1", "--detach"}, "installed"},
        {{"vm", "save", "installed", "base"}},
        {{"image", "export", "base", (mine / "exported").string()}},
        {{"image", "import", (mine / "exported").string(), "imported"}},
        {{"image", "push", "--insecure", "base", reg + "chunked:v1"}},
        {{"image", "push", "--insecure", "--archive", "base", reg + "archived:v1"}},
        {{"image", "pull", "--insecure", reg + "chunked:v1"}},
        {{"image", "pull", "--insecure", reg + "archived:v1"}},
        {{"image", "copy", "base", "copied"}},
        {{"vm", "run", "made", "--image", "imported", "--detach"}, "made"},
        {{"vm", "clone", "made", "cloned"}},
        {{"vm", "edit", "cloned", "--cpu", "3"}},
    };
    for (const auto& s : steps) {
        auto r = run(s.args);
        // Ends the test at the first failure, because the following steps would fail for lack of
        // what this one should have made.
        ASSERT_EQ(r.status, 0) << shownCommand("tesk-engine", s.args) << "\n" << r.out << r.err;
        // A machine started with --detach outlives its command. Waiting for "running" first makes
        // sure its start is in the trace, and stopping it then lets the next step, such as vm
        // save, find it at rest.
        if (!s.waitFor.empty()) {
            EXPECT_TRUE(eventually([&] { return state(s.waitFor) == "running"; }, 60s, 50ms)) << state(s.waitFor);
            stopped(s.waitFor);
        }
    }

    // Root's foreground machine, its log named below the machine user's directory.
    {
        // A copy, so the log file set here does not reach the commands that follow.
        ProcessOptions o = options;
        o.env["TESK_ENGINE_LOG_FILE"] = (mine / "logs" / "foreground.log").string();
        ChildProcess foreground(traced(nextTrace("vm-start-foreground"), {cli, "vm", "start", "cloned"}), o);
        EXPECT_TRUE(eventually([&] { return state("cloned") == "running"; }, 60s, 50ms))
            << foreground.stderrText();
        // The foreground command ends when its machine is stopped from outside, so the wait below
        // comes after this call and not before.
        stopped("cloned");
        auto ended = foreground.wait(60s);
        EXPECT_TRUE(ended) << foreground.stderrText();
    }
    // Root's in-process machine: it listens on its pipes until it is told to end.
    {
        ChildProcess init(traced(nextTrace("vm-init"), {cli, "vm", "init", "--name", "cloned"}), options);
        const fs::path bundle = home.dataHome() / "tesk" / "data" / "cloned";
        EXPECT_TRUE(eventually([&] { return fs::exists(bundle / "pipe-in") && fs::exists(bundle / "pipe-out"); },
                               60s, 50ms))
            << init.stderrText();
        // Taken while the machine is still up, so that the two pipes are recorded with their owner
        // and mode.
        takeSnapshot();
        const pid_t program = tracee(init.pid());
        // The signal goes to the traced program and not to strace, which then ends along with it.
        // The check keeps -1 away from kill, where it would mean every process that root may
        // signal.
        if (program > 0) ::kill(program, SIGTERM);
        EXPECT_TRUE(init.wait(60s)) << init.stderrText();
    }
    // The server is stopped last, after the deletions, and the stop command has a trace of its
    // own.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"vm", "delete", "installed", "made", "cloned"},
             {"image", "delete", "copied"},
             {"image", "delete", reg + "chunked:v1"},
             {"server", "stop"},
         }) {
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << shownCommand("tesk-engine", args) << "\n" << r.err;
    }
    // strace must have ended before its file is read, or the last calls of the server and its
    // runners could be missing from it.
    auto ended = server.wait(60s);
    ASSERT_TRUE(ended) << "the traced server did not end";

    auto checked = check(user, traceFiles, snapshots,
                         {{"data", home.dataHome().string()},
                          {"state", home.stateHome().string()},
                          {"mine", mine.string()}});
    std::cout << checked.out;
    EXPECT_EQ(checked.status, 0) << checked.out;
    // The traces hold the work of both users: root's, and the runners' and
    // calls' as the machine user. A trace that saw neither would pass on nothing.
    std::smatch counts;
    // The first group is root's count, the second the machine user's. Without a match both would
    // be empty and stol would throw, hence the ASSERT.
    ASSERT_TRUE(std::regex_search(checked.out, counts,
                                  std::regex("at file-system user 0: ([0-9]+), at the machine user's: ([0-9]+)")))
        << checked.out;
    EXPECT_GT(std::stol(counts[1]), 1000);
    EXPECT_GT(std::stol(counts[2]), 1000);
}

// Tiny programs run as root under the trace, each with a call of its own.
TEST(RootCallTrace, TheCheckerFailsOnAByPathCallOfRootsInTheMachineUsersReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    ASSERT_TRUE(traceable()) << "strace is missing (scripts/setup.sh installs it)";
    SystemUser user("tesktrp");
    ASSERT_TRUE(user.ok());
    TempDir dir("tesk-root-trace-planted");
    ::chmod(dir.path().c_str(), 0755);
    // Three kinds of directory: mine is given to the machine user with all it holds, shared stays
    // root's but is writable for that user's group, and own is left as root made it.
    const fs::path mine = dir / "mine", shared = dir / "shared", own = dir / "own";
    fs::create_directories(mine / "sub");
    fs::create_directories(shared);
    fs::create_directories(own);
    writeFile(mine / "sub" / "file", "x");
    writeFile(mine / "file", "x");
    writeFile(shared / "file", "x");
    writeFile(own / "file", "x");
    for (const auto& p : {mine, mine / "sub", mine / "sub" / "file", mine / "file"})
        ASSERT_EQ(::chown(p.c_str(), user.uid(), user.gid()), 0);
    // Root's, but the machine user's group may change its names.
    ASSERT_EQ(::chown(shared.c_str(), 0, user.gid()), 0);
    ::chmod(shared.c_str(), 0770);

    // Put in front of each planted program. Python's os module has no setfsuid, so it is called
    // through libc; it changes the file-system user of the calling thread and leaves the effective
    // user at root.
    const std::string setfsuid = "import ctypes, os, threading\nlibc = ctypes.CDLL(None)\n";
    // The argument for setfsuid in the programs. A thread started later inherits the changed id,
    // so its chmod passes. An exec sets the file-system user back to the effective one, here root,
    // so the same change made through /bin/chmod is a finding.
    const std::string uid = std::to_string(user.uid());
    struct Case {
        std::string name;
        std::string program;
        std::string finding;  // empty: the checker passes
    };
    // A name is a finding if root walks through a directory the machine user may change, or
    // follows the last name in one. A single name that is not followed passes. So chown of "file"
    // through a descriptor on mine is accepted, while "sub/file" with the same flags is not,
    // because sub could be replaced by a link.
    const std::vector<Case> cases = {
        {"a by-path chmod below the machine user's directory", "os.chmod('" + (mine / "sub/file").string() + "', 0o600)",
         "walks through " + mine.string()},
        {"an open that follows its name in the group's directory",
         "os.close(os.open('" + (shared / "file").string() + "', os.O_RDONLY))", "follows its last component in " + shared.string()},
        {"a chown through a held descriptor, one name", "d = os.open('" + mine.string() + "', os.O_RDONLY)\n"
         "os.chown('file', 0, 0, dir_fd=d, follow_symlinks=False)", ""},
        {"an open through a held descriptor that follows its one name",
         "d = os.open('" + mine.string() + "', os.O_RDONLY)\n"
         "os.close(os.open('file', os.O_RDONLY, dir_fd=d))",
         "follows its last component in " + mine.string()},
        {"a hard link that follows its first name in the machine user's directory",
         "d = os.open('" + own.string() + "', os.O_RDONLY)\n"
         "os.link('" + (mine / "file").string() + "', 'made', dst_dir_fd=d, follow_symlinks=True)",
         "follows its last component in " + mine.string()},
        {"a chown through a held descriptor, two names", "d = os.open('" + mine.string() + "', os.O_RDONLY)\n"
         "os.chown('sub/file', 0, 0, dir_fd=d, follow_symlinks=False)", "walks through " + mine.string()},
        {"an unlink of a name in the group's directory", "open('" + (shared / "new").string() + "', 'x').close()\n"
         "os.unlink('" + (shared / "new").string() + "')", ""},
        {"a chmod as the machine user", "libc.setfsuid(" + uid + ")\nos.chmod('" + (mine / "sub/file").string() + "', 0o644)",
         ""},
        {"a thread started as the machine user", "libc.setfsuid(" + uid + ")\n"
         "t = threading.Thread(target=lambda: os.chmod('" + (mine / "sub/file").string() + "', 0o644))\nt.start()\nt.join()", ""},
        {"a program executed after turning into the machine user",
         "libc.setfsuid(" + uid + ")\nos.execv('/bin/chmod', ['chmod', '600', '" + (mine / "sub/file").string() + "'])",
         "walks through " + mine.string()},
        {"a call back as root", "libc.setfsuid(" + uid + ")\nlibc.setfsuid(0)\nos.stat('" + (mine / "file").string() + "')",
         "follows its last component in " + mine.string()},
        {"root's own directory", "os.chmod('" + (own / "file").string() + "', 0o600)", ""},
    };
    const fs::path snap = dir / "snapshot.jsonl";
    // One snapshot serves all cases, as the programs leave the directories' owners and modes
    // alone. Two of them do give files in mine to root, so a later chmod as the machine user can
    // be refused.
    snapshot(dir.path(), snap);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A trace for each case, starting with planted-1.trace, so that a finding cannot stem from
        // another case's call.
        const fs::path trace = dir / ("planted-" + std::to_string(++n) + ".trace");
        // Whether the call itself succeeds does not matter: the kernel walked its name.
        runProcess(traced(trace, {kPython3, "-c", setfsuid + c.program}), EnvChanges{});
        // The --allow path names a file this test does not create; the session test passes no
        // --allow at all.
        auto checked = check(user, {trace}, {snap}, {}, dir / "no-exceptions");
        if (c.finding.empty()) {
            EXPECT_EQ(checked.status, 0) << checked.out;
        } else {
            EXPECT_EQ(checked.status, 1) << checked.out;
            // Python also exits with 1 on an uncaught exception, so the status alone could be a
            // crash of the checker. The expected text tells the two apart and shows that the right
            // directory was named.
            EXPECT_NE(checked.out.find(c.finding), std::string::npos) << checked.out;
        }
    }
}

}  // namespace
}  // namespace tesk::test
