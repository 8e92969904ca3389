// vm start without --detach in a terminal: the program becomes the real
// runner, as the machine user, and Ctrl-C in the terminal stops it.

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "Integration/CLI/CLIVMSupport.hpp"
#include "TeskEngineCore/VM/ConfigLock.hpp"

namespace fs = std::filesystem;

namespace tesk::test {
namespace {

// Follows one process id from a shell in tmux through the command-line program to the runner,
// using /proc to see what that process has become and whose it is. The test installs a machine as
// root, hands its files to the machine user, starts it attached, waits until the configuration
// lock is held, and then types Ctrl-C. The helper here returns the rest of a status line after
// "key:", including the leading tab, or an empty string if the key is absent.
std::string procStatusField(pid_t pid, const std::string& key) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

TEST(CLIVMAttached, CtrlCInATerminalStopsTheAttachedRunner) {
    if (::geteuid() != 0) GTEST_SKIP() << "the runner is started as root with a machine user";
    CLIHome home;
    VMHome vms(home);
    TestUser user("teskatt");
    ASSERT_TRUE(user.ok());
    auto image = home.path() / "restore.ipsw";
    writeFile(image, "TESK-RESTORE-IMAGE 1\n{\"osVersion\":\"14.1\",\"hardwareModelRevision\":2}\n");
    ASSERT_EQ(home.run({"vm", "update-configuration", "--name", "m1", "--disk-size-gb", "1"}).status, 0);
    ASSERT_EQ(home.run({"vm", "install", "--name", "m1", "--restore-image", image.string()}).status, 0);
    // The machine user's: the bundle and the platform home; the homes reachable.
    fs::create_directories(home.dataHome() / "tesk-platform");
    // The files were made by root, so the user needs a way through the directories above them as
    // well as ownership of the bundle.
    openTreeToAll(home.path());
    const std::string owner = user.name() + ":" + user.name();
    ASSERT_EQ(runProcess({"chown", "-R", owner, vms.bundle("m1").string(), (home.dataHome() / "tesk-platform").string()},
                         EnvChanges{})
                  .status,
              0);

    const std::string session = "tesk-attached-" + std::to_string(::getpid());
    auto script = home.path() / "attached.sh";
    std::string text;
    EnvChanges env = home.env();
    env["TESK_ENGINE_VIRTUAL_MACHINE_USER"] = user.name();
    for (const auto& [k, v] : env) text += v ? "export " + k + "='" + *v + "'\n" : "unset " + k + "\n";
    // With exec the shell is replaced and not kept as a parent, so the pane's process id stays
    // valid for the checks below.
    text += "exec '" + appBundle().cli.string() + "' vm start m1 --disable-graphical-console\n";
    writeFile(script, text);
    ASSERT_EQ(runProcess({"tmux", "-L", session, "new-session", "-d", "-s", session, "/bin/sh " + script.string()},
                         EnvChanges{})
                  .status,
              0);
    // The destructor ends the tmux server even when a failed assertion leaves the test early.
    struct Terminal {
        std::string session;
        ~Terminal() { runProcess({"tmux", "-L", session, "kill-server"}, EnvChanges{}); }
    } terminal{session};
    auto pane = runProcess({"tmux", "-L", session, "display", "-p", "-t", session, "#{pane_pid}"}, EnvChanges{});
    const pid_t pid = static_cast<pid_t>(std::stol(pane.out));

    // The shell became the program, the program the runner: one process id.
    const fs::path cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    ASSERT_TRUE(eventually([&] { return readFile(cmdline).find("com.brenlow.tesk-engine.runvz") != std::string::npos; },
                           std::chrono::seconds(20)))
        << readFile(cmdline);
    // Arguments in cmdline are separated by NUL bytes, so the length is given explicitly. The text
    // has 30 characters including the inner NUL; the 31st is the NUL that ends the option.
    EXPECT_NE(readFile(cmdline).find(std::string("m1\0--disable-graphical-console", 31)), std::string::npos);
    // The first number on the line is the real user ID. For 1001 the comparison takes five
    // characters, the tab and four digits.
    EXPECT_EQ(procStatusField(pid, "Uid").substr(0, std::to_string(user.uid()).size() + 1),
              "\t" + std::to_string(user.uid()));
    // Running once its lock is taken.
    auto lockHeld = [&] {
        // A throw from acquire is read as the lock being held. When it succeeds, the result is not
        // kept.
        try {
            ConfigLock::acquire(vms.bundle("m1") / "config.json");
            return false;
        } catch (const std::exception&) {
            return true;
        }
    };
    ASSERT_TRUE(eventually(lockHeld, std::chrono::seconds(30)));

    // The key goes through the terminal, which turns it into an interrupt for the foreground
    // process.
    runProcess({"tmux", "-L", session, "send-keys", "-t", session, "C-c"}, EnvChanges{});
    // A process that has ended but is not yet reaped still has its /proc entry, with an empty
    // cmdline.
    EXPECT_TRUE(eventually([&] { return !fs::exists(cmdline) || readFile(cmdline).empty(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(lockHeld());
}

}  // namespace
}  // namespace tesk::test
