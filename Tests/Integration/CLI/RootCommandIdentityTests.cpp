// Root's commands with a machine user work in that user's trees under the
// user's file-system identity, whichever command it is: what they make
// there is the user's, a link the user planted leads nowhere the user could
// not reach itself, and an unknown machine user stops them before they
// touch anything.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "CLITestSupport.hpp"
#include "CLIVMSupport.hpp"
#include "Support/SwapLoop.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

const std::string legacyMachineConfig =
    R"({"UID":"0F7E4A5C-2B1D-4C3E-9A8B-7D6C5E4F3A2B","hardwareModel":"aGFyZHdhcmUtbW9kZWw=",)"
    R"("machineIdentifier":"bWFjaGluZS1pZGVudGlmaWVy","installed":true,"diskSizeGB":40,"cpuCount":2,)"
    R"("memorySizeMB":4096,"memorySize":4294967296,"restoreImage":"default","graphicalConsole":true,)"
    R"("serialConsole":false,"displayWidth":1920,"displayHeight":1080,"displayDPI":96})";

uid_t ownerOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

TEST(CLIRootCommandIdentity, AsRootEveryStoreCommandWorksAsTheMachineUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    RootHomeWithUser root("teskcmd", "tesk-root-commands");
    ASSERT_TRUE(root.ready());
    auto& [user, home, asRoot, server] = root;
    const fs::path engine = home.dataHome() / "tesk";
    const fs::path images = engine / "image", data = engine / "data";
    const fs::path fixtures = sourceDir() / "Tests/TeskEngineCore/VM/Fixtures";

    // Root's: a machine bundle in a root-only directory.
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside / "machine");
    ::chmod(outside.c_str(), 0700);
    writeFile(outside / "machine" / "config.json", legacyMachineConfig);
    const std::string before = treeFingerprint(outside);

    // The machine user's own: an older machine bundle and an older image,
    // and a machine directory that is a link to root's bundle.
    runAs(user,
          "mkdir \"$1/own\" \"$2/own-image\" && printf '%s' \"$3\" > \"$1/own/config.json\" && "
          "cp \"$4\" \"$2/own-image/config.json\" && : > \"$2/own-image/disk.img\" && "
          ": > \"$2/own-image/disk-aux.img\" && ln -s \"$5\" \"$1/linked\"",
          {data.string(), images.string(), legacyMachineConfig, (fixtures / "legacy-image-config.json").string(),
           (outside / "machine").string()});

    struct Case {
        std::string name;
        std::vector<std::string> args;
        EnvChanges env;
        int status;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"a machine's update through a planted link",
         {"vm", "update-configuration", "--name", "linked", "--cpu-count", "3"},
         asRoot,
         1,
         [] {}},
        {"an older machine converted and updated",
         {"vm", "update-configuration", "--name", "own", "--cpu-count", "3"},
         asRoot,
         0,
         [&] {
             for (const char* file : {"config.json", "metadata.json"}) {
                 EXPECT_EQ(ownerOf(data / "own" / file), user.uid()) << file << " is not the machine user's";
             }
         }},
        {"an older image split",
         {"image", "split-configuration", "own-image"},
         asRoot,
         0,
         [&] {
             for (const char* file : {"config.json", "metadata.json"}) {
                 EXPECT_EQ(ownerOf(images / "own-image" / file), user.uid()) << file << " is not the machine user's";
             }
         }},
        {"an unknown machine user",
         {"vm", "update-configuration", "--name", "own", "--cpu-count", "5"},
         {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", "tesk-no-such-user"}},
         1,
         [&] { EXPECT_EQ(nlohmann::json::parse(readFile(data / "own" / "config.json"))["cpu"], 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = home.run(c.args, c.env);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        c.check();
        EXPECT_EQ(treeFingerprint(outside), before) << "root's bundle changed";
    }
    auto unknown = home.run({"image", "split-configuration", "own-image"},
                            {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", "tesk-no-such-user"}});
    EXPECT_EQ(unknown.err, "Error: the machine user tesk-no-such-user named in TESK_ENGINE_VIRTUAL_MACHINE_USER does not exist\n");
}

// Root's foreground machine without the variable, in a store a root server
// laid out for its machine user, runs as that user, as with the variable:
// vm init answers on the pipes it made, and the runner that vm start and
// vm run hand over to is that user's.
TEST(CLIRootCommandIdentity, AsRootWithoutTheVariableAForegroundMachineRunsAsTheStoresUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    RootHomeWithUser root("teskfg", "tesk-root-foreground");
    ASSERT_TRUE(root.ready());
    auto& [user, home, asRoot, server] = root;
    VMHome vms(home);
    // No command below names the machine user.
    const fs::path restoreImage = home.path() / "restore.ipsw";
    writeFile(restoreImage, "TESK-RESTORE-IMAGE 1\n{\"osVersion\":\"14.1\",\"hardwareModelRevision\":2}\n");
    ::chmod(restoreImage.c_str(), 0644);
    writeImageDirectory(home.path() / "plain", 64 << 10);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"vm", "update-configuration", "--name", "m1", "--disk-size-gb", "1"},
          std::vector<std::string>{"vm", "install", "--name", "m1", "--restore-image", restoreImage.string()},
          std::vector<std::string>{"image", "import", (home.path() / "plain").string(), "plain"}}) {
        auto r = home.run(args);
        ASSERT_EQ(r.status, 0) << args[1] << ": " << r.err;
    }

    {
        SCOPED_TRACE("vm init");
        ChildProcess init({appBundle().cli.string(), "vm", "init", "--name", "m1"}, vms.options());
        const fs::path bundle = vms.bundle("m1");
        ASSERT_TRUE(eventually([&] { return fs::exists(bundle / "pipe-in") && fs::exists(bundle / "pipe-out"); },
                               std::chrono::seconds(20)))
            << init.stderrText();
        // A controller whose request finds no reader waits on pipe-in for
        // ever: the limit here ends it.
        const nlohmann::json steps = nlohmann::json::array(
            {{{"write", {R"({"command":"vm","subcommand":"get-status"})"}}, {"read", 1}}});
        auto r = runProcess({kPython3, (sourceDir() / "Tests/Integration/CLI/pipe_controller.py").string(),
                             bundle.string(), std::to_string(init.pid())},
                            EnvChanges{}, steps.dump(), std::chrono::seconds(20));
        EXPECT_FALSE(r.timedOut) << "no answer on pipe-out\n" << init.stderrText();
        const auto out = nlohmann::json::parse(r.out.empty() ? R"({"results":[]})" : r.out);
        const auto& results = out.at("results");
        EXPECT_EQ(results.size(), 1u) << r.out << init.stderrText();
        if (!results.empty()) {
            EXPECT_EQ(results[0]["message"], "get-status success");
        }
        EXPECT_EQ(ownerOf(bundle / "pipe-in"), user.uid());
        const std::string status = readFile("/proc/" + std::to_string(init.pid()) + "/status");
        EXPECT_NE(status.find("\nUid:\t" + std::to_string(user.uid()) + "\t"), std::string::npos) << status;
        init.kill();
    }

    const fs::path copy = copiedBundle(home.path() / "Copy.app");
    const fs::path records = home.path() / "records";
    fs::create_directories(records);
    installRunnerRecorder(copy, records / "runner.json");
    openTreeToAll(copy);
    openTreeToAll(records);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"vm", "start", "m1"},
                                                 std::vector<std::string>{"vm", "run", "m2", "--image", "plain"}}) {
        SCOPED_TRACE(args[1]);
        fs::remove(records / "runner.json");
        auto r = home.runWith(copy / "Contents/MacOS/tesk-engine", args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto seen = nlohmann::json::parse(readFile(records / "runner.json"));
        EXPECT_EQ(seen["uid"], user.uid());
        EXPECT_EQ(seen["gid"], user.gid());
    }
}

// The machine user's own gRPC server on a socket path, logging every call it
// receives (a Ping too), one line each.
class UserEngine {
public:
    UserEngine(const SystemUser& user, const fs::path& socket, const fs::path& dir) : log_(dir / "calls.log") {
        fs::create_directories(dir);
        writeFile(dir / "plan.json", "{}");
        EXPECT_EQ(::chown(dir.c_str(), user.uid(), user.gid()), 0);
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "setpriv", "--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
            "--clear-groups", "--", kPython3, (sourceDir() / "Tests/Integration/CLI/fake_engine.py").string(),
            socket.string(), (dir / "plan.json").string(), log_.string()});
        ready_ = process_->waitForStdout("ready", std::chrono::seconds(20));
    }
    ~UserEngine() {
        process_->closeStdin();
        process_->wait(std::chrono::seconds(5));
    }
    bool ready() const { return ready_; }
    std::string stderrText() const { return process_->stderrText(); }
    std::string calls() const { return readFile(log_); }

private:
    fs::path log_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// run/ is the machine user's group's to write in: the user can set its own
// server in the place of the engine socket. Root's commands then end before
// they send anything, and say whose server it is.
TEST(CLIRootCommandIdentity, AsRootNoCommandTalksToAServerOfTheMachineUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    RootHomeWithUser root("teskimp", "tesk-root-impostor", std::nullopt, EngineSocket::runDirectory);
    ASSERT_TRUE(root.ready());
    auto& [user, home, asRoot, server] = root;
    const fs::path socket = home.socketPath();
    const fs::path real = socket.parent_path() / "real.sock";
    runAs(user, "mv \"$1\" \"$2\"", {socket.string(), real.string()});
    std::optional<UserEngine> impostor(std::in_place, user, socket, home.path() / "impostor");
    ASSERT_TRUE(impostor->ready()) << impostor->stderrText();

    const std::string password = "tesk-secret-password";
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> commands = {
        {{"image", "pull", "-u", "someone", "-p", password, "127.0.0.1:1/tesk/image:latest", "pulled"}, std::nullopt},
        {{"image", "push", "-u", "someone", "--password-stdin", "pulled", "127.0.0.1:1/tesk/image:latest"},
         password + "\n"},
        {{"image", "list"}, std::nullopt},
        {{"vm", "list"}, std::nullopt},
    };
    for (const auto& [args, input] : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto began = std::chrono::steady_clock::now();
        auto r = home.run(args, asRoot, input);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "Error: Refusing the server at " + socket.string() + ": it runs as uid " +
                             std::to_string(user.uid()) + ", not as uid 0\n");
        EXPECT_EQ(r.out.find("Success"), std::string::npos) << r.out;
    }
    EXPECT_EQ(impostor->calls(), "") << "the machine user's server received requests";

    // Root's own server, back at its place, is talked to as before.
    impostor.reset();
    runAs(user, "mv \"$1\" \"$2\"", {real.string(), socket.string()});
    auto listed = home.run({"image", "list"}, asRoot);
    EXPECT_EQ(listed.status, 0) << listed.err;
    auto status = home.run({"server", "status"}, asRoot);
    EXPECT_EQ(status.status, 0) << status.err;
}

// A root server started without a machine user keeps its socket to root
// (0600): root's command working as a machine user is told so, not that no
// server runs. Where the user cannot reach the socket's directory, that is
// what it is told, whether a server runs there or not.
TEST(CLIRootCommandIdentity, AsRootWithAMachineUserASocketClosedToItSaysWhatIsClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    SystemUser user("teskmsg");
    ASSERT_TRUE(user.ok());
    struct Case {
        std::string name;
        mode_t homeMode;  // of the directory holding the socket
        bool serving;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a server without a machine user", 0755, true, "the socket is not open to the machine user " + user.name()},
        {"no server, in root's private directory", 0700, false,
         "the machine user " + user.name() + " cannot reach the socket's directory "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLIHome home("tesk-root-no-user");
        ::chmod(home.path().c_str(), c.homeMode);
        std::optional<StartedServer> server;
        if (c.serving) {
            server.emplace(home, EnvChanges{});
            ASSERT_EQ(server->failure(), "");
        }
        const std::string reason =
            c.reason + (c.homeMode == 0700 ? fs::path(home.socketPath()).parent_path().string() : "");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"image", "list"}, std::vector<std::string>{"vm", "list"}}) {
            auto r = home.run(args, {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}});
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(r.err, "Error: Cannot connect to the Tesk Engine server at " + home.socketPath() + ": " + reason +
                                 "\n");
        }
        if (c.serving) {
            auto own = home.run({"image", "list"});
            EXPECT_EQ(own.status, 0) << own.err;
        }
    }
}

}  // namespace
}  // namespace tesk::test
