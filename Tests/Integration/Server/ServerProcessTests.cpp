// The engine server as a real process: start-up, socket handling, logging,
// tracing, ownership as root and shutdown on signals.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <regex>
#include <thread>

#include "EngineServerFixture.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// lstat does not follow links, so a link to a socket is not taken for one; a missing path gives
// false.
bool isSocket(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file nobody listens on, as a crashed server leaves it.
void makeStaleSocket(const fs::path& p) {
    // bind creates the file and close does not remove it, which leaves a socket with no listener
    // behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts out zeroed and the copy leaves out its last byte, so the path is always
    // terminated. A path too long for the field would be cut and bound under another name, which
    // the last check here catches.
    std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    ASSERT_TRUE(isSocket(p));
}

class ServerProcessTest : public ::testing::Test {
protected:
    // Fresh for each test. Servers built on dir.path() without further arguments share their homes
    // and the socket path, which the restart and takeover tests rely on.
    TempDir dir{"tesk-srv"};

    ClientRun client(const std::string& socket, std::vector<nlohmann::json> calls, bool parallel = false) {
        return runClient(clientPlan(socket, std::move(calls), parallel), dir.path());
    }
    void expectPingOK(const std::string& socket) {
        auto run = client(socket, {ping()});
        // A null status means that the client gave no result for the call. Its output is shown and
        // the function left before the status is indexed.
        ASSERT_FALSE(run.status().is_null()) << run.process.out << run.process.err;
        EXPECT_EQ(run.status()["code"], "OK");
    }
};

// The private directories of start-ups beside a socket path.
std::vector<std::string> privateDirectories(const fs::path& dir) {
    // Matches by the start of the name only, whatever follows ".sock-". The directory's order is
    // not defined, so callers compare the result with an empty list.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".sock-", 0) == 0) names.push_back(name);
    }
    return names;
}

// Ends a starting server at 40 moments. After SIGTERM the directory must be clean at once; after
// SIGKILL the server had no chance to clean up, so leftovers are allowed until the next server
// starts.
TEST_F(ServerProcessTest, ASignalAtAnyMomentOfTheStartUpLeavesNoSocketBehind) {
    EngineServer server(dir.path());
    ProcessOptions options;
    options.env = server.environment();
    // A fixed seed draws the same delays on each run, so a failure can be tried again with the
    // same numbers, though the moment they hit in the start-up still depends on the machine's
    // load.
    std::mt19937 random(25);
    // From before the signal handlers exist to after the bind, under load
    // too: first ended in order, then killed.
    for (int round = 0; round < 40; ++round) {
        // Rounds 0 to 19 send SIGTERM and rounds 20 to 39 send SIGKILL, each after 0 to 80 ms. The
        // killed ones come last so that no orderly round starts among their leftovers.
        const int sig = round < 20 ? SIGTERM : SIGKILL;
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 80000)(random));
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(sig) + " after " +
                     std::to_string(delay.count()) + " us");
        ChildProcess child({appBundle().server.string()}, options);
        std::this_thread::sleep_for(delay);
        child.signal(sig);
        auto result = child.wait(30s);
        ASSERT_TRUE(result);
        if (sig == SIGTERM) {
            // Ended by the signal itself before it was handled, or in order.
            EXPECT_TRUE(result->termSignal == SIGTERM || result->status == 0) << result->err;
            EXPECT_EQ(privateDirectories(dir.path()), std::vector<std::string>{});
            // symlink_status looks at the name itself, so a link with a missing target would still
            // count as something left behind.
            EXPECT_FALSE(fs::exists(fs::symlink_status(server.socketPath())));
        }
    }
    // Whatever killed servers left, the next one removes once it listens.
    ASSERT_TRUE(server.start()) << server.process().stdoutText();
    // Checked while the server is listening: its own private directory must be gone by then too,
    // not just those of the killed ones.
    EXPECT_EQ(privateDirectories(dir.path()), std::vector<std::string>{});
    expectPingOK(server.socketPath());
    EXPECT_EQ(server.stop().status, 0);
    EXPECT_EQ(privateDirectories(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(server.socketPath())));
}

TEST_F(ServerProcessTest, ServesPingAndShutsDownInOrderOnEachSignal) {
    // Both rounds use the same homes, so the SIGINT round is also a start after an orderly SIGTERM
    // shutdown.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        EngineServer server(dir.path());
        ASSERT_TRUE(server.start()) << server.process().stdoutText() << server.process().stderrText();
        expectPingOK(server.socketPath());
        std::string out = server.process().stdoutText();
        auto result = server.stop(sig);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(server.socketPath())));
        std::string log = result.out;
        // Gives the first position of a text in the log, so comparing two positions compares the
        // order in which the lines were written.
        auto at = [&](const std::string& text) { return log.find(text); };
        ASSERT_NE(at("listening on " + server.socketPath()), std::string::npos) << log;
        // The server's own lines name the server as their source.
        EXPECT_NE(at("[TeskEngineServer] listening on " + server.socketPath()), std::string::npos) << log;
        ASSERT_NE(at("received shutdown signal, shutting down server..."), std::string::npos) << log;
        EXPECT_LT(at("received shutdown signal"), at("server shutdown complete"));
        EXPECT_LT(at("server shutdown complete"), at("exiting Tesk Engine Server"));
        // The default logging goes to standard output at info.
        EXPECT_EQ(log.find(" debug "), std::string::npos);
    }
    // A restart binds the same path again.
    EngineServer again(dir.path());
    ASSERT_TRUE(again.start());
    expectPingOK(again.socketPath());
    EXPECT_EQ(again.stop().status, 0);
}

// First a dead socket, which must make way, then three other things at the same path, each of
// which must stop the server and survive it.
TEST_F(ServerProcessTest, RemovesAStaleSocketButNothingElse) {
    fs::path socket = dir / "engine.sock";
    makeStaleSocket(socket);
    {
        EngineServer server(dir.path());
        ASSERT_TRUE(server.start()) << server.process().stderrText();
        expectPingOK(server.socketPath());
        EXPECT_EQ(server.stop().status, 0);
    }
    // Each case puts one kind of object at the socket's path; the rest of the test is the same for
    // all.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"regular file", [](const fs::path& p) { writeFile(p, "keep me"); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"link", [this](const fs::path& p) {
             writeFile(dir / "target", "target");
             fs::create_symlink(dir / "target", p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left. The link comes last, so its target is still there for
        // the check after the loop.
        fs::remove_all(socket);
        c.make(socket);
        EngineServer server(dir.path());
        // The result is ignored because this start is meant to fail; the exit status read from
        // wait() below is what counts.
        server.start(3s);
        auto result = server.process().wait(20s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 1);
        EXPECT_NE(result->err.find("Error: cannot remove " + socket.string() + ": it is not a socket"),
                  std::string::npos)
            << result->err;
        // Asks for the object itself and not what it points to, so for the link case the link must
        // still be there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
    }
    // The refusal must not have gone through the link to the file behind it.
    EXPECT_EQ(readFile(dir / "target"), "target");
}

// Both servers use the same path. The second replaces the first's socket while the first still
// runs, so the first must not remove by name alone what it finds there when it stops.
TEST_F(ServerProcessTest, SecondServerTakesTheSocketAndTheFirstLeavesItAlone) {
    EngineServer first(dir.path());
    ASSERT_TRUE(first.start());
    EngineServer second(dir.path());
    ASSERT_TRUE(second.start());
    expectPingOK(second.socketPath());
    EXPECT_EQ(first.stop().status, 0);
    // The socket now belongs to the second server: it still answers.
    ASSERT_TRUE(isSocket(second.socketPath()));
    // An answer now can come only from the second server, as the first has exited.
    expectPingOK(second.socketPath());
    EXPECT_EQ(second.stop().status, 0);
    // The server that owns the socket does remove it, so leaving it alone above was not a matter
    // of never cleaning up.
    EXPECT_FALSE(fs::exists(fs::symlink_status(second.socketPath())));
}

// Servers started at the same moment with their sockets in one directory:
// none removes another's private directory while it is being made.
TEST_F(ServerProcessTest, ServersStartedTogetherBesideEachOtherAllListen) {
    // Enough servers to make their start-ups overlap, and three rounds to give a rare clash more
    // chances.
    constexpr int servers = 40;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<EngineServer>> started;
        for (int i = 0; i < servers; ++i) {
            const std::string id = std::to_string(round) + "-" + std::to_string(i);
            // Each server has homes of its own, such as home-0-7, but all the sockets lie in one
            // directory, as engine-0-7.sock. The private directories are made beside the sockets,
            // so this is where the servers can get in each other's way.
            started.push_back(std::make_unique<EngineServer>(dir / ("home-" + id), EnvChanges{},
                                                             std::vector<std::string>{},
                                                             (dir / ("engine-" + id + ".sock")).string()));
        }
        // Launched one after the other without waiting: their start-ups overlap.
        for (auto& server : started) server->start(0ms);
        for (auto& server : started) {
            // The limit is long because 40 processes start at once; a server whose directory was
            // taken away would never write this line.
            EXPECT_TRUE(server->process().waitForStdout("listening on " + server->socketPath(), 120s))
                << server->process().stdoutText() << server->process().stderrText();
        }
        // All are signalled before any is waited for, so the shutdowns overlap as the start-ups
        // did.
        for (auto& server : started) {
            EXPECT_TRUE(isSocket(server->socketPath()));
            server->process().signal(SIGTERM);
        }
        for (auto& server : started) {
            auto result = server->process().wait(60s);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, 0) << result->out << result->err;
        }
        EXPECT_EQ(privateDirectories(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(ServerProcessTest, CommandLineOptionAndUsageErrors) {
    fs::path other = dir / "other.sock";
    // The variable and the option name different sockets, so the file that appears shows which one
    // wins. The last argument tells the fixture where to expect the socket.
    EngineServer server(dir.path(), {{"TESK_ENGINE_SOCK", (dir / "engine.sock").string()}},
                        {"--unix-socket", other.string()}, other.string());
    ASSERT_TRUE(server.start()) << server.process().stdoutText();
    // The option replaces the variable: nothing is made at the variable's path.
    EXPECT_FALSE(fs::exists(dir / "engine.sock"));
    expectPingOK(other.string());
    EXPECT_EQ(server.stop().status, 0);

    auto bad = runProcess({appBundle().server.string(), "--no-such-flag"}, freshHomes(dir.path()));
    EXPECT_EQ(bad.status, 64);
    // Printed as the command-line program prints its usage errors.
    EXPECT_EQ(bad.err.rfind("Error: ", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find("--no-such-flag"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("\nUsage: com.brenlow.tesk-engine.server [OPTIONS]\n"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("See 'com.brenlow.tesk-engine.server --help' for more information.\n"), std::string::npos)
        << bad.err;
    auto help = runProcess({appBundle().server.string(), "--help"}, freshHomes(dir.path()));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--unix-socket"), std::string::npos);
    EXPECT_NE(help.out.find("The path to the Unix domain socket."), std::string::npos);
    EXPECT_EQ(help.out.find("--version"), std::string::npos);
}

TEST_F(ServerProcessTest, EngineDirectoriesThatCannotBeMadeStopItWithOneLine) {
    // A plain file stands where a parent directory is needed, so making "file/d" fails for root as
    // well. Taking away permissions would not stop root, and the test would then depend on who
    // runs it.
    writeFile(dir / "file", "not a folder");
    auto env = freshHomes(dir.path());
    env["XDG_DATA_HOME"] = (dir / "file" / "d").string();
    env["TESK_ENGINE_SOCK"] = (dir / "engine.sock").string();
    auto r = runProcess({appBundle().server.string()}, env, std::nullopt, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1);
    // The failure comes before anything is logged: standard output stays empty and the one line
    // goes to standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error creating data directories: ", 0), 0u) << r.err;
    // One newline in all means that the message is a single line with nothing after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "engine.sock")));
}

TEST_F(ServerProcessTest, LogFileAndLevelComeOnlyFromTheServersOwnVariables) {
    // A case gives the variables to set, where the log must then be and whether it holds trace
    // lines.
    struct Case {
        const char* name;
        EnvChanges env;
        std::function<fs::path(const EngineServer&)> logFile;  // null: standard output
        bool traceExpected;
    };
    // An empty LOG_FILE picks the default file in the log directory, and a named one is used as
    // given. An unknown level does not turn tracing on, and the two TESK_ENGINE_ variables must
    // have no effect on this server.
    const Case cases[] = {
        {"empty LOG_FILE", {{"LOG_FILE", ""}},
         [](const EngineServer& s) { return s.logDir() / "com.brenlow.tesk-engine.server.log"; }, false},
        {"named LOG_FILE at trace", {{"LOG_FILE", (dir / "named.log").string()}, {"LOG_LEVEL", "trace"}},
         [this](const EngineServer&) { return dir / "named.log"; }, true},
        {"unknown level", {{"LOG_LEVEL", "verbose"}}, nullptr, false},
        {"core variables ignored",
         {{"TESK_ENGINE_LOG_LEVEL", "trace"}, {"TESK_ENGINE_LOG_FILE", (dir / "core.log").string()}}, nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case keeps the default log file of one from being read in another.
        // The named files lie in the fixture's own directory instead.
        TempDir root("tesk-srv-log");
        EngineServer server(root.path(), c.env);
        ASSERT_TRUE(server.start()) << server.process().stdoutText();
        // Some call is needed for a trace line to appear, and a ping would not do, as it is never
        // traced.
        auto run = client(server.socketPath(),
                          {call("/ImageService/List", "google.protobuf.Empty", "ImageListResponse")});
        EXPECT_EQ(run.status()["code"], "OK");
        auto result = server.stop();
        EXPECT_EQ(result.status, 0);
        // Read after the stop, so that the server's last lines are included.
        std::string log = c.logFile ? readFile(c.logFile(server)) : result.out;
        EXPECT_NE(log.find("listening on"), std::string::npos) << log;
        EXPECT_NE(log.find("exiting Tesk Engine Server"), std::string::npos) << log;
        // Compares two truth values, so it fails both when a trace line is missing and when one
        // appears without being asked for.
        EXPECT_EQ(log.find("< receiving /ImageService/List") != std::string::npos, c.traceExpected) << log;
        if (c.logFile) {
            // With a log file in use the lines go there only and are not repeated on standard
            // output.
            EXPECT_EQ(result.out.find("listening on"), std::string::npos) << result.out;
        }
        EXPECT_FALSE(fs::exists(dir / "core.log"));
    }
}

TEST_F(ServerProcessTest, TracesImageCallsInOrderAndNeverTheirPasswords) {
    EngineServer server(dir.path(), {{"LOG_LEVEL", "trace"}});
    ASSERT_TRUE(server.start());
    // Both image calls are refused for their arguments: the Pull fails on its name, so the
    // password reaches the request and its trace but no pull takes place.
    auto run = client(server.socketPath(),
                      {ping(),
                       call("/ImageService/Delete", "ImageDeleteRequest", "google.protobuf.Empty",
                            {{"imageName", "missing"}}),
                       call("/ImageService/Pull", "ImagePullRequest", "ImagePullResponse",
                            {{"name", "no-host"}, {"authConfig", {{"username", "alice"}, {"password", "pw-s3cret"}}}},
                            true)});
    EXPECT_EQ(run.status(0)["code"], "OK");
    EXPECT_EQ(run.status(1)["code"], "INVALID_ARGUMENT");
    EXPECT_EQ(run.status(2)["code"], "INVALID_ARGUMENT");
    EXPECT_EQ(run.status(2)["details"], "Invalid image name: no-host");
    auto result = server.stop();
    const std::string& log = result.out;

    EXPECT_EQ(log.find("pw-s3cret"), std::string::npos);
    EXPECT_EQ(log.find("SystemService/Ping"), std::string::npos) << "ping is never traced";
    std::vector<std::string> deleteLines{
        "< receiving /ImageService/Delete RPC request, headers: [",
        "< receiving /ImageService/Delete RPC request, message: {\"imageName\":\"missing\"}",
        "< closing /ImageService/Delete RPC request",
        "> closing /ImageService/Delete RPC response, status: INVALID_ARGUMENT",
    };
    // Each search begins at the last hit, so the lines must come in this order; other lines may
    // stand between them. A line that occurs only earlier in the log counts as missing.
    size_t pos = 0;
    for (const auto& line : deleteLines) {
        size_t found = log.find(line, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        pos = found;
    }
    // The password's field is left out of the traced message altogether and not masked, while the
    // user name beside it stays.
    EXPECT_NE(log.find("< receiving /ImageService/Pull RPC request, message: "
                       "{\"name\":\"no-host\",\"authConfig\":{\"username\":\"alice\"}}"),
              std::string::npos)
        << log;
}

TEST_F(ServerProcessTest, AnswersItsServicesByExactPathOnly) {
    EngineServer server(dir.path());
    ASSERT_TRUE(server.start());
    // The paths come in pairs that differ only in the case of the method's first letter, or in the
    // method asked for. A lookup that ignored case would answer the second and fourth calls too.
    auto run = client(server.socketPath(),
                      {call("/VirtualMachineService/List", "VirtualMachineListRequest", "VirtualMachineListResponse"),
                       call("/ImageService/pull", "ImagePullRequest", "ImagePullResponse", {}, true),
                       call("/ImageService/List", "google.protobuf.Empty", "ImageListResponse"),
                       call("/VirtualMachineService/list", "VirtualMachineListRequest", "VirtualMachineListResponse")});
    EXPECT_EQ(run.status(0)["code"], "OK") << run.process.out << run.process.err;
    ASSERT_EQ(run.messages(0).size(), 1u);
    // Nothing is installed in fresh homes, and the reply is still one message with an empty list,
    // not a stream without messages.
    EXPECT_EQ(run.messages(0)[0]["list"], nlohmann::json::array());
    EXPECT_EQ(run.status(1)["code"], "UNIMPLEMENTED") << run.process.out << run.process.err;
    EXPECT_EQ(run.status(2)["code"], "OK");
    ASSERT_EQ(run.messages(2).size(), 1u);
    EXPECT_EQ(run.messages(2)[0]["list"], nlohmann::json::array());
    EXPECT_EQ(run.status(3)["code"], "UNIMPLEMENTED");
    EXPECT_EQ(server.stop().status, 0);
}

// The lease time as an independent property-list reader sees it: the value
// when "bootpd" holds exactly {"DHCPLeaseTimeSecs": integer}.
std::optional<int64_t> storedLeaseTime(const fs::path& prefsDir) {
    fs::path file = prefsDir / "com.apple.InternetSharing.default.plist";
    // No value comes back both for a missing file and for one the script rejects, so a caller who
    // needs to tell them apart has to look for the file itself.
    if (!fs::exists(file)) return std::nullopt;
    // plistlib parses the file without any of the server's code. The script exits with an error on
    // a missing "bootpd", on a second key beside the lease time and on a value of another type;
    // "type(...) is int" also turns down a boolean, which Python otherwise counts as an integer.
    auto r = runProcess({"/usr/bin/python3", "-c",
                         "import plistlib,sys\n"
                         "d=plistlib.load(open(sys.argv[1],'rb'))['bootpd']\n"
                         "assert list(d)==['DHCPLeaseTimeSecs'] and type(d['DHCPLeaseTimeSecs']) is int\n"
                         "print(d['DHCPLeaseTimeSecs'])",
                         file.string()},
                        EnvChanges{});
    if (r.status != 0) return std::nullopt;
    // stoll stops at the newline that print adds.
    return std::stoll(r.out);
}

TEST_F(ServerProcessTest, AsRootHandsDirectoriesAndSocketToTheMachineUsersGroup) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    SystemUser user;
    ASSERT_TRUE(user.ok());
    ::chmod(dir.path().c_str(), 0755);  // the machine user walks into the homes
    // The plus sign is part of the test: "+600" has to be stored as the integer 600.
    EngineServer server(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()},
                                     {"TESK_ENGINE_DHCP_LEASE_TIME", "+600"}});
    ASSERT_TRUE(server.start()) << server.process().stdoutText();
    // The machine user's group gets write access to the working directories at 0770. The
    // directories that hold them are 0750, so the group can enter them but not change the names
    // inside.
    for (const auto& [d, mode] : std::vector<std::pair<fs::path, mode_t>>{
             {server.dataHome() / "tesk/data", 0770}, {server.imageDir(), 0770}, {server.ipswDir(), 0770},
             {server.tmpDir(), 0770}, {server.dataHome() / "tesk/run", 0770}, {server.logDir() / "vm", 0770},
             {server.dataHome() / "tesk", 0750}, {server.logDir().parent_path(), 0750}, {server.logDir(), 0750}}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_uid, 0u) << d;
        EXPECT_EQ(st.st_gid, user.gid()) << d;
        EXPECT_EQ(st.st_mode & 07777, mode) << d;
    }
    // The group writes only where it keeps its own: in the machines' log
    // directory, which it cannot swap for a link.
    for (fs::path p = server.logDir().parent_path().parent_path(); p != dir.path().parent_path(); p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
    }
    // The touch has to work, since vm is 0770. The mv and ln would change entries of the log
    // directory itself, which is 0750, and must be refused; "|| true" keeps that refusal from
    // ending the script, and the files checked below show what happened.
    runAs(user,
          "touch \"$1/vm/probe\"; mv \"$1/vm\" \"$1/vm.moved\" 2>/dev/null || true; "
          "ln -s /etc \"$1/vm.link\" 2>/dev/null || true",
          {server.logDir().string()});
    EXPECT_TRUE(fs::exists(server.logDir() / "vm" / "probe"));
    // Must still be a real directory: a link to one would not pass, as the status is taken without
    // following it.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(server.logDir() / "vm")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(server.logDir() / "vm.moved")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(server.logDir() / "vm.link")));
    struct stat st {};
    ASSERT_EQ(::stat(server.socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, user.gid());
    // On Linux, connecting to a socket file needs write permission on it, so 0770 lets root and
    // the group connect and shuts others out.
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    EXPECT_EQ(storedLeaseTime(dir / "preferences"), 600);
    auto result = server.stop();
    EXPECT_NE(result.out.find("setting ownership and permissions on " + server.socketPath()), std::string::npos);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(server.socketPath()))) << "socket gone";
}

// A root server's LOG_FILE below another user's link to a root directory:
// the root file there gets nothing, the refusal is said once on standard
// error, and the log's lines go there.
TEST_F(ServerProcessTest, AsRootARefusedLogFileIsSaidOnceAndTheLinesGoToStandardError) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    SystemUser user;
    ASSERT_TRUE(user.ok());
    ::chmod(dir.path().c_str(), 0755);
    // Two directories with different owners: roots stays root's and is given the target file,
    // users goes to the machine user.
    const fs::path roots = dir / "roots", users = dir / "users";
    fs::create_directories(roots);
    fs::create_directories(users);
    ASSERT_EQ(::chown(users.c_str(), user.uid(), user.gid()), 0);
    writeFile(roots / "server.log", "root's\n");
    // The machine user makes the link itself and so owns it. With users/logs pointing to roots,
    // the name users/logs/server.log leads to roots/server.log.
    runAs(user, "ln -s \"$2\" \"$1\"", {(users / "logs").string(), roots.string()});
    const fs::path named = users / "logs" / "server.log";
    EngineServer server(dir / "homes", {{"LOG_FILE", named.string()}});
    // Its listening line is not in the file it waits on.
    (void)server.start(std::chrono::milliseconds(1));
    // This wait takes the place of the usual one for the start, on the stream where the lines go
    // after the refusal.
    ASSERT_TRUE(server.process().waitForStderr("listening on " + server.socketPath(), 30s))
        << server.process().stderrText();
    auto run = client(server.socketPath(), {call("/ImageService/List", "google.protobuf.Empty", "ImageListResponse")});
    EXPECT_EQ(run.status()["code"], "OK");
    auto result = server.stop();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string refused = "The log file " + named.string() +
                                " is refused: it is reached through a link of another user; logging to standard "
                                "error instead\n";
    // The refusal must be the very first text on standard error, ahead of the log's own lines.
    ASSERT_EQ(result.err.rfind(refused, 0), 0u) << result.err;
    // Position 0 holds the first one, so a hit from 1 on is a repeat.
    EXPECT_EQ(result.err.find(refused, 1), std::string::npos) << "said more than once\n" << result.err;
    EXPECT_NE(result.err.find("exiting Tesk Engine Server"), std::string::npos) << result.err;
    // Neither cut short nor added to: the file holds exactly what root wrote.
    EXPECT_EQ(readFile(roots / "server.log"), "root's\n");
}

TEST_F(ServerProcessTest, AsRootWritesOnlyPlainLeaseTimes) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    SystemUser user;
    ASSERT_TRUE(user.ok());
    // An empty value means that the variable is unset; an empty stored time means that no file may
    // be written.
    struct Case {
        std::optional<std::string> value;
        std::optional<int64_t> stored;
    };
    // A plain number is stored, even -1. A leading space, a unit behind the digits, an empty text
    // and 4294967296, which is 2 to the power of 32 and so one more than 32 bits can hold, are all
    // passed over, and the server still starts.
    const Case cases[] = {
        {"86400", 86400}, {"-1", -1}, {" 600", std::nullopt}, {"600s", std::nullopt},
        {"4294967296", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        TempDir root("tesk-srv-dhcp");
        ::chmod(root.path().c_str(), 0755);
        EngineServer server(root.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()},
                                          {"TESK_ENGINE_DHCP_LEASE_TIME", c.value}});
        ASSERT_TRUE(server.start());
        auto result = server.stop();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(storedLeaseTime(root / "preferences"), c.stored);
        // storedLeaseTime gives no value for an unreadable file as well, so the absence of the
        // file is checked by itself.
        if (!c.stored) {
            EXPECT_FALSE(fs::exists(root / "preferences" / "com.apple.InternetSharing.default.plist"));
        }
    }
}

TEST_F(ServerProcessTest, AsRootLeavesADamagedPreferencesFileAsItIs) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    SystemUser user;
    ASSERT_TRUE(user.ok());
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    // Both texts are well-formed XML but not valid property lists: in the first the integer "7x"
    // is no number, and in the second the last key has no value after it.
    const std::string damaged[] = {
        head + "\t<key>bootpd</key>\n\t<dict>\n\t\t<key>DHCPLeaseTimeSecs</key>\n\t\t<integer>7x</integer>\n"
               "\t</dict>\n</dict>\n</plist>\n",
        head + "\t<key>Other</key>\n\t<true/>\n\t<key>NoValue</key>\n</dict>\n</plist>\n",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        TempDir root("tesk-srv-prefs");
        ::chmod(root.path().c_str(), 0755);
        const fs::path file = root / "preferences" / "com.apple.InternetSharing.default.plist";
        // The file has to be there before the server starts, since the start is when it would be
        // changed.
        fs::create_directories(file.parent_path());
        writeFile(file, text);
        EngineServer server(root.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()},
                                          {"TESK_ENGINE_DHCP_LEASE_TIME", "600"}});
        ASSERT_TRUE(server.start()) << server.process().stdoutText();
        EXPECT_EQ(server.stop().status, 0);
        // The lease time of 600 is a valid one, so only the state of the file keeps it from being
        // written. The text must be the same to the last byte, and the server runs on regardless.
        EXPECT_EQ(readFile(file), text);
    }
}

// Two different situations: a user that is named but does not exist stops the server, while no
// named user at all leads to a single warning and a server that works.
TEST_F(ServerProcessTest, AsRootWithoutAUsableMachineUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    {
        EngineServer server(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", "no-such-user-tesk"}});
        server.start(2s);
        auto result = server.process().wait(20s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 1);
        // This error is looked for on standard output, where the server's log goes by default.
        EXPECT_NE(result->out.find("cannot get gid for no-such-user-tesk: error: the user does not exist\n"),
                  std::string::npos)
            << result->out;
        EXPECT_FALSE(fs::exists(dir / "engine.sock"));
    }
    TempDir root("tesk-srv-nouser");
    // The lease time is set but no machine user is, which must be enough to leave the preferences
    // alone.
    EngineServer server(root.path(), {{"TESK_ENGINE_DHCP_LEASE_TIME", "600"}});
    ASSERT_TRUE(server.start());
    expectPingOK(server.socketPath());
    auto result = server.stop();
    const std::string warning = "cannot set socket permissions for virtual machine user";
    auto first = result.out.find(warning);
    EXPECT_NE(first, std::string::npos) << result.out;
    // The search starts just behind the first hit, so any further warning would be found.
    EXPECT_EQ(result.out.find(warning, first + 1), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / "data/tesk/image").c_str(), &st), 0);
    // Without a machine user there is no group to hand the directory to, so it stays with root's.
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_FALSE(fs::exists(root.path() / "preferences"));
}

}  // namespace
}  // namespace tesk::test

namespace tesk::test {
namespace {

// Both variables that make a root server change owners and preferences are set here, so only the
// missing root rights explain why nothing of the kind happens.
TEST_F(ServerProcessTest, AsAnOrdinaryUserChangesNoOwnershipAndWritesNoLeaseTime) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to an ordinary user";
    SystemUser user("teskusr");
    ASSERT_TRUE(user.ok());
    fs::path root = dir / "home";
    fs::create_directories(root);
    // Root made both directories; opened to everyone, they let the server create its homes after
    // the switch to the ordinary user.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(root, fs::perms::all);
    EngineServer server(root, {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()},
                               {"TESK_ENGINE_DHCP_LEASE_TIME", "600"}});
    server.setLauncher({"setpriv", "--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
                        "--clear-groups", "--"});
    ASSERT_TRUE(server.start()) << server.process().stdoutText() << server.process().stderrText();
    expectPingOK(server.socketPath());
    auto result = server.stop();
    EXPECT_EQ(result.status, 0);
    // Neither the warning nor the success line may appear: the step is left out entirely and not
    // tried and failed.
    EXPECT_EQ(result.out.find("cannot set socket permissions"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("setting ownership"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "preferences"));
    struct stat st {};
    ASSERT_EQ(::stat(server.imageDir().c_str(), &st), 0);
    // The directory belongs to the user simply because the server made it while running as that
    // user.
    EXPECT_EQ(st.st_uid, user.uid());
    // 0770 is the mode a root server sets for the machine user's group, so any other mode shows
    // that this step did not run.
    EXPECT_NE(st.st_mode & 07777, 0770u);
}

}  // namespace
}  // namespace tesk::test
