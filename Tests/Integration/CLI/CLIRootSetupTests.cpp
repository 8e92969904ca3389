// A root server's set-up for its machine user, as root starts it: under a
// strict umask its first machine installs and runs; with homes below a
// directory the machine user cannot enter it refuses to start and names that
// directory; an unknown or empty machine user is named as such.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLITestSupport.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tesk::test {
namespace {

// Pads to at least three octal digits, so 027 gives "027" and not "27". The text serves as a trace
// label and is also pasted into the shell's umask command, which reads such digits as octal.
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%03o", unsigned(mode));
    return text;
}

TEST(CLIRootSetup, UnderEveryUmaskTheFirstMachineRunsOrAClosedParentStopsTheServer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    // Mode 0755 lets users other than root reach the image. It is made once and shared by the
    // three umask rounds.
    TempDir images("tesk-root-setup-ipsw");
    ::chmod(images.path().c_str(), 0755);
    const fs::path ipsw = images.path() / "restore.ipsw";
    auto made = runProcess({(binaryDir() / "make-restore-image").string(), "--os-version", "14.1",
                            "--install-time-ms", "100", ipsw.string()},
                           EnvChanges{});
    ASSERT_EQ(made.status, 0) << made.err;

    // A directory asked for with 0777 ends up 0755, 0750 and 0700 under these three masks, so the
    // last two shut out users outside root's group, and 077 shuts out the group as well.
    for (mode_t umask : {mode_t(022), mode_t(027), mode_t(077)}) {
        {
            SCOPED_TRACE("umask " + octal(umask) + ", homes below 0755 directories");
            // The user and home live only as long as this block, so the next umask round can set
            // up the same names again.
            RootHomeWithUser root("teskum", "tesk-root-umask", umask);
            ASSERT_TRUE(root.ready());
            // The bindings refer to the members of root, not to copies. The environment is then
            // copied, so CI is set for the run command alone and the later list and stop use
            // asRoot unchanged.
            auto& [user, home, asRoot, server] = root;
            EnvChanges env = asRoot;
            env["CI"] = "true";
            // The arguments after the script become $0 and $1, which keeps paths with spaces
            // whole. The umask is set in the shell and survives exec, so the test process keeps
            // its own mask and the status is the program's.
            auto run = home.runWith("/bin/sh",
                                    {"-c", "umask " + octal(umask) + " && exec \"$0\" vm run first --ipsw \"$1\" "
                                                                     "--disk-size 2 --detach",
                                     appBundle().cli.string(), ipsw.string()},
                                    env);
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            const auto lines = splitLines(run.out);
            ASSERT_FALSE(lines.empty()) << run.err;
            const std::string pid = lines.back();
            // This is an expectation and not an assertion, so the machine is still stopped below
            // when the last line is no pid. The same digits test guards std::stol later.
            EXPECT_TRUE(!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) << run.out;
            nlohmann::json listed;
            EXPECT_TRUE(eventually(
                [&] {
                    auto r = home.run({"vm", "list", "-o", "json", "first"}, asRoot);
                    // With exceptions turned off, broken output parses to a discarded value, which
                    // is no array and so counts as "not yet". The size is tested before listed[0]
                    // is touched.
                    listed = nlohmann::json::parse(r.out, nullptr, false);
                    return r.status == 0 && listed.is_array() && listed.size() == 1 &&
                           !listed[0].value("ip", "").empty();
                },
                30s, 50ms))
                << listed.dump();
            auto stopped = home.run({"vm", "stop", "first"}, asRoot);
            EXPECT_EQ(stopped.status, 0) << stopped.err;
            // The runner ends with its machine; one a failure left goes too, so its user can go.
            if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
                const pid_t runner = pid_t(std::stol(pid));
                // Signal 0 delivers nothing and only asks whether the process exists; a nonzero
                // result means it has gone. SIGKILL follows only after 20 seconds of waiting.
                if (!eventually([&] { return ::kill(runner, 0) != 0; }, 20s, 50ms)) ::kill(runner, SIGKILL);
            }
        }
        {
            SCOPED_TRACE("umask " + octal(umask) + ", homes below a 0700 directory");
            SystemUser user("teskcl7");
            ASSERT_TRUE(user.ok());
            CLIHome home("tesk-root-closed");
            ::chmod(home.path().c_str(), 0700);
            // The server runs directly here, not through the CLI, and its refusal must end the
            // process by itself: hence the check on timedOut beside the one on the status.
            auto refused = home.runWith(
                "/bin/sh", {"-c", "umask " + octal(umask) + " && exec \"$0\"", appBundle().server.string()},
                {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}});
            EXPECT_FALSE(refused.timedOut);
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.err,
                      "Error: the machine user " + user.name() + " cannot enter " + home.path().string() + "\n");
            EXPECT_FALSE(fs::exists(home.socketPath()));
        }
    }
}

TEST(CLIRootSetup, AnUnknownOrEmptyMachineUserIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "the machine user is root's alone";
    CLIHome home("tesk-root-nouser");
    struct Case {
        std::string user;
        std::string message;
    };
    // A variable that is set but empty is an error of its own, not the same as an unset one. With
    // three commands for each user this makes six runs.
    const std::vector<Case> cases = {
        {"tesk-no-such-user",
         "Error: the machine user tesk-no-such-user named in TESK_ENGINE_VIRTUAL_MACHINE_USER does not exist\n"},
        {"", "Error: TESK_ENGINE_VIRTUAL_MACHINE_USER is empty: it must name the machine user\n"},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"vm", "list"},
                                                     std::vector<std::string>{"image", "list"},
                                                     std::vector<std::string>{"info"}}) {
            SCOPED_TRACE("'" + c.user + "': " + args[0] + " " + (args.size() > 1 ? args[1] : ""));
            auto r = home.run(args, {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", c.user}});
            EXPECT_EQ(r.status, 1);
            // No server is started here, so comparing the whole error text also shows that the
            // user is reported in place of a failed connection.
            EXPECT_EQ(r.err, c.message);
        }
    }
}


// Root's command without the variable in a store a root server laid out for
// its machine user: it works as that user, as with the variable; a store
// given to a group that names no user is refused.
TEST(CLIRootSetup, WithoutTheVariableARootCommandWorksAsTheStoresUserOrRefuses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    SystemUser user("teskstore");
    ASSERT_TRUE(user.ok());
    // The remainder keeps the suffix to five digits at most: pid 1234567 gives teskgrp34567.
    const std::string orphan = "teskgrp" + std::to_string(::getpid() % 100000);
    // Clears a group of that name left by an earlier run. Its result is ignored because the group
    // is normally absent; only the groupadd must succeed.
    accountTool({"groupdel", orphan});
    ASSERT_EQ(accountTool({"groupadd", "--system", orphan}).status, 0);
    struct Case {
        std::string name;
        std::string group;
        bool works;
    };
    const std::vector<Case> cases = {
        {"the machine user's group", user.name(), true},
        {"a group that names no user", orphan, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case keeps one layout from affecting the other. The two directories
        // are opened so that the machine user can pass through them to the store.
        CLIHome home("tesk-root-store");
        ::chmod(home.path().c_str(), 0755);
        ::chmod(home.dataHome().c_str(), 0755);
        // Any command lays the engine's directories out (this one then
        // finds no server).
        home.run({"info"});
        const fs::path engine = home.dataHome() / "tesk";
        ASSERT_TRUE(fs::is_directory(engine / "tmp"));
        // As a root server with a machine user leaves them.
        for (const char* dir : {"data", "image", "tmp"}) {
            // The extra "sh" fills $0, so the group is $1 and the directory $2. The group is the
            // only thing about the store that differs between the two cases.
            auto r = runProcess({"sh", "-ec", "chown \"root:$1\" \"$2\" && chmod 0770 \"$2\"", "sh", c.group,
                                 (engine / dir).string()},
                                EnvChanges{});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        writeImageDirectory(home.path() / "plain");
        // The variable is not passed here, so the store's group is what the command has to go by.
        auto imported = home.run({"image", "import", (home.path() / "plain").string(), "plain"});
        if (c.works) {
            ASSERT_EQ(imported.status, 0) << imported.err;
            for (const char* file : {"config.json", "disk.img"}) {
                struct stat st {};
                // lstat looks at the entry itself and not at a link's target. Files written as
                // root would carry uid 0, so the user's uid shows who did the work.
                ASSERT_EQ(::lstat((engine / "image" / "plain" / file).c_str(), &st), 0) << file;
                EXPECT_EQ(st.st_uid, user.uid()) << file;
            }
        } else {
            EXPECT_EQ(imported.status, 1);
            EXPECT_EQ(imported.err, "Error: " + (engine / "data").string() + " is laid out for the machine user of group " +
                                        orphan + ": TESK_ENGINE_VIRTUAL_MACHINE_USER must name that user\n");
            EXPECT_FALSE(fs::exists(engine / "image" / "plain"));
        }
    }
    accountTool({"groupdel", orphan});
}

}  // namespace
}  // namespace tesk::test
