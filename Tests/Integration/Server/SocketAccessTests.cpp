// Who may connect to the engine socket: the server's own user alone, or as
// root the machine user's group, whatever umask the server was started with.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "EngineServerFixture.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These tests start an engine server under a chosen umask, as root or as an ordinary user, and
// check who gets through its socket. The fixture builds command lines in layers: an optional
// change of user, then a shell that sets the umask, then the program itself. Access is proved from
// both ends: the socket's mode and owner are read from disk, and two users run the same client
// call, after which the server's log must show that one call arrived. The last test applies the
// same idea to the data and log trees. Logs are examined once the server has stopped.
class SocketAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here, or a failed assertion below, keeps the test body from running. Root is
        // needed for the chown in homeOf and for setpriv to change user.
        if (::getuid() != 0) GTEST_SKIP() << "needs root to create the users";
        ASSERT_TRUE(owner.ok());
        ASSERT_TRUE(other.ok());
        // Everyone may walk to the socket: only its own mode decides.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    // A directory of the user's own, as their home would be.
    fs::path homeOf(const SystemUser& user, const std::string& name) {
        // Calling this again with the same name is fine: an existing directory is kept and gets
        // its owner and mode anew. expectOnlyServed relies on that for "other-home".
        fs::path home = dir / name;
        fs::create_directories(home);
        EXPECT_EQ(::chown(home.c_str(), user.uid(), user.gid()), 0);
        fs::permissions(home, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        return home;
    }

    // The words that run a program with the umask.
    static std::vector<std::string> underUmask(mode_t mask) {
        // Three octal digits and the terminator fit easily: 0022 becomes "022", 0 becomes "000".
        char text[8];
        std::snprintf(text, sizeof text, "%03o", unsigned(mask));
        // The final "sh" is the script's $0, so the words appended after it become "$@" and keep
        // their boundaries without quoting. The exec replaces the shell, so the program keeps the
        // process that was launched.
        return {"/bin/sh", "-c", std::string("umask ") + text + " && exec \"$@\"", "sh"};
    }
    // ... and as the user.
    static std::vector<std::string> as(const SystemUser& user, mode_t mask) {
        // setpriv comes first, while still root; the shell and the program then run as the user.
        // Without --clear-groups they would keep root's supplementary groups, and a group
        // permission could let them in by mistake.
        std::vector<std::string> words{"setpriv", "--reuid=" + std::to_string(user.uid()),
                                       "--regid=" + std::to_string(user.gid()), "--clear-groups", "--"};
        for (auto& w : underUmask(mask)) words.push_back(w);
        return words;
    }

    static EnvChanges cliEnvironment(const fs::path& home, const std::string& socket) {
        // Data and state follow the given home, while the socket is passed separately, so two
        // users with different homes can aim at the same server. The log and config paths the
        // tests read later depend on these two directories.
        EnvChanges env{{"XDG_DATA_HOME", (home / "data").string()},
                       {"XDG_STATE_HOME", (home / "state").string()},
                       {"TESK_ENGINE_SOCK", socket},
                       {"LOG_LEVEL", "trace"},
                       {"LOG_FILE", std::nullopt},
                       {"CI", std::nullopt},
                       {"TESK_ENGINE_LOG_LEVEL", std::nullopt},
                       {"TESK_ENGINE_LOG_FILE", std::nullopt},
                       {"TESK_ENGINE_VIRTUAL_MACHINE_USER", std::nullopt},
                       {"TESK_SERVICE_MANAGEMENT_REQUIRE_APPROVAL", std::nullopt}};
        return env;
    }

    static ProcessResult cli(std::vector<std::string> argv, const std::vector<std::string>& args,
                             const EnvChanges& env) {
        // The launcher words must precede the program: setpriv ... -- /bin/sh -c ... sh, then the
        // client, then for instance image list.
        argv.push_back(appBundle().cli.string());
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.env = env;
        // Any user can enter "/", whichever user the launcher switches to.
        options.workingDirectory = "/";
        options.timeout = 60s;
        return runProcess(argv, options);
    }

    // The other user is refused at connect time, the listed user is served.
    void expectOnlyServed(const SystemUser& served, const fs::path& servedHome, const std::string& socket) {
        auto refused = cli(as(other, 022), {"image", "list"}, cliEnvironment(homeOf(other, "other-home"), socket));
        EXPECT_EQ(refused.status, 1) << refused.out;
        // The whole message is compared, so a request that was accepted and then rejected by the
        // server would not pass as a refusal.
        EXPECT_EQ(refused.err, "Error: Cannot connect to the Tesk Engine server at " + socket + "\n");
        // This is the one list call that callers later expect to count in the server's log, so a
        // second call here would break them.
        auto listed = cli(as(served, 022), {"image", "list"}, cliEnvironment(servedHome, socket));
        EXPECT_EQ(listed.status, 0) << listed.err;
    }

    static size_t listCallsReceived(const std::string& log) {
        const std::string line = "< receiving /ImageService/List RPC request, headers: [";
        size_t n = 0;
        // Resuming one past each match finds the next one; a log without the line gives 0.
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }

    static struct stat statOf(const std::string& path) {
        // Zeroed first, so after a failed stat the callers compare against zeros, not
        // indeterminate values.
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st;
    }

    TempDir dir{"tesk-sock"};
    SystemUser owner{"teskown"};
    SystemUser other{"teskoth"};
};

TEST_F(SocketAccessTest, AnOrdinaryUsersServerAnswersThatUserAlone) {
    struct Case {
        const char* name;
        bool throughCLI;  // `server start`, else the server program itself
        mode_t umask;
    };
    // Linux creates a socket with mode 0777 less the umask: 0777 under 000, 0755 under 022.
    // Neither is 0600, so the check below can't pass by luck of the umask.
    const Case cases[] = {
        {"direct, umask 000", false, 0000},
        {"direct, umask 022", false, 0022},
        {"server start, umask 000", true, 0000},
        {"server start, umask 022", true, 0022},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The umask is printed in decimal, so 0022 gives "owner-cli-18". Each case gets its own
        // home and thus its own socket and log.
        fs::path home = homeOf(owner, std::string("owner-") + (c.throughCLI ? "cli-" : "direct-") +
                                          std::to_string(c.umask));
        std::string socket = (home / "engine.sock").string();
        EnvChanges env = cliEnvironment(home, socket);

        std::optional<EngineServer> server;
        if (c.throughCLI) {
            auto started = cli(as(owner, c.umask), {"server", "start"}, env);
            ASSERT_EQ(started.status, 0) << started.err;
            // A successful start is not taken as proof that the server answers yet, so its status
            // is polled before the socket is examined.
            ASSERT_TRUE(eventually([&] { return cli(as(owner, c.umask), {"server", "status"}, env).status == 0; },
                                   20s, 50ms));
        } else {
            server.emplace(home, EnvChanges{{"LOG_LEVEL", "trace"}});
            server->setLauncher(as(owner, c.umask));
            ASSERT_TRUE(server->start()) << server->process().stdoutText() << server->process().stderrText();
        }

        struct stat st = statOf(socket);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_uid, owner.uid());
        // The mask keeps the setuid, setgid and sticky bits too, so none of them may be set
        // either.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        expectOnlyServed(owner, home, socket);

        std::string log;
        if (c.throughCLI) {
            auto stopped = cli(as(owner, c.umask), {"server", "stop"}, env);
            EXPECT_EQ(stopped.status, 0) << stopped.err;
            log = readFile(home / "state/tesk/logs/com.brenlow.tesk-engine.server.log");
        } else {
            auto stopped = server->stop();
            EXPECT_EQ(stopped.status, 0) << stopped.err;
            log = stopped.out;
        }
        EXPECT_NE(log.find("listening on " + socket), std::string::npos) << log;
        // Had the refused user's call got through, this would be 2. The status polls don't match
        // the counted line.
        EXPECT_EQ(listCallsReceived(log), 1u) << "only the owner's call reaches the server\n" << log;
        // symlink_status doesn't follow links, so even a dangling link left at the name would fail
        // this.
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    }
}

TEST_F(SocketAccessTest, AsRootTheMachineUsersGroupMayConnectWhateverTheUmask) {
    for (mode_t mask : {mode_t(0000), mode_t(0022)}) {
        SCOPED_TRACE(mask);
        fs::path root = dir / ("root-" + std::to_string(mask));
        fs::create_directories(root);
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        EngineServer server(root, {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", owner.name()}, {"LOG_LEVEL", "trace"}});
        // No setpriv here: the server stays root and only its umask varies.
        server.setLauncher(underUmask(mask));
        ASSERT_TRUE(server.start()) << server.process().stdoutText();

        struct stat st = statOf(server.socketPath());
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, owner.gid());
        // The machine user isn't the owner, so access comes from the group bits. Connecting needs
        // write permission, which a umask of 022 would strip: 0770 would become 0750.
        EXPECT_EQ(st.st_mode & 07777, 0770u);
        expectOnlyServed(owner, homeOf(owner, "machine-home-" + std::to_string(mask)), server.socketPath());

        auto stopped = server.stop();
        EXPECT_EQ(stopped.status, 0);
        EXPECT_EQ(listCallsReceived(stopped.out), 1u) << stopped.out;
    }
}

TEST_F(SocketAccessTest, AnOrdinaryUsersMachinesAndLogsAreTheirsAloneWhateverTheUmask) {
    fs::path home = homeOf(owner, "owner-private");
    std::string socket = (home / "engine.sock").string();
    EnvChanges env = cliEnvironment(home, socket);
    auto started = cli(as(owner, 022), {"server", "start"}, env);
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return cli(as(owner, 022), {"server", "status"}, env).status == 0; }, 20s, 50ms));
    // Creates the machine whose config.json is examined below.
    auto made = cli(as(owner, 022), {"vm", "update-configuration", "--name", "private-vm"}, env);
    EXPECT_EQ(made.status, 0) << made.err;
    auto listed = cli(as(owner, 022), {"vm", "list"}, env);
    EXPECT_EQ(listed.status, 0) << listed.err;

    const fs::path config = home / "data/tesk/data/private-vm/config.json";
    const fs::path serverLog = home / "state/tesk/logs/com.brenlow.tesk-engine.server.log";
    ASSERT_TRUE(fs::exists(config));
    ASSERT_TRUE(fs::exists(serverLog));
    for (const fs::path& tree : {home / "data/tesk", home / "state/tesk"}) {
        struct stat st = statOf(tree.string());
        EXPECT_EQ(st.st_uid, owner.uid()) << tree;
        // The home itself is 0711 and lets others pass, so these two directories are what must
        // stop them. An ordinary mkdir under umask 022 would give 0755.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << tree;
    }
    // The other user can read neither the machine's record nor the logs,
    // nor see which machines and logs there are.
    for (const fs::path& path : {config, serverLog, home / "data/tesk/data", home / "state/tesk/logs/vm"}) {
        // cat fails on a directory even when it is readable, so ls gets a try as well; the status
        // is nonzero only if both fail. The path travels as $0 and needs no quoting inside the
        // script.
        auto r = runProcess({"setpriv", "--reuid=" + std::to_string(other.uid()), "--regid=" + std::to_string(other.gid()),
                             "--clear-groups", "--", "/bin/sh", "-c", "cat \"$0\" || ls \"$0\"", path.string()},
                            EnvChanges{});
        EXPECT_NE(r.status, 0) << path << ": " << r.out;
        // A missing path would also give a nonzero status, so the reason is checked too.
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << path << ": " << r.err;
    }
    // Stopped only now, so the probes above ran against a live server's files.
    auto stopped = cli(as(owner, 022), {"server", "stop"}, env);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace tesk::test
