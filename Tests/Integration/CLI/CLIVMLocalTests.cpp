// The vm commands that check or change machine bundles without the engine
// server: their validation tables (nothing sent, nothing made), the local
// disk commands, update-configuration, and the hand-over to the runner by
// exec, observed from a runner stand-in inside a copied application bundle.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLITestSupport.hpp"
#include "Integration/CLI/CLIVMSupport.hpp"
#include "TeskEngineCore/VM/ConfigLock.hpp"

namespace fs = std::filesystem;

namespace tesk::test {
namespace {

// Follows directly after the refused name in the message. The pattern needs a first and a last
// character of its own, so a single letter such as 'a' is refused, as is the dot in 'my.vm'.
const std::string nameRule = "; should follow the regex: [A-Za-z0-9][-_A-Za-z0-9]*[A-Za-z0-9].";

// Gives the text without the "Error: " in front, which the tables add. Names with path parts such
// as '../../x' get this same answer, so they look like any other missing machine.
std::string notFound(const std::string& name) {
    return "The provided vm '" + name + "' could not be found. Please provide the name of an existing vm.";
}

TEST(CLIVMGroup, HelpListsTheShownSubcommandsOnly) {
    CLIHome home;
    // The group named without a subcommand prints its help and counts as success.
    auto r = home.run({"vm"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The line break and two spaces in front and the space behind pin the match to an entry of the
    // list. The bare word "run" would also be found inside "running" in some description.
    for (const char* shown : {"run", "list", "delete", "start", "stop", "console", "clone", "save", "edit"})
        EXPECT_NE(r.out.find(std::string("\n  ") + shown + " "), std::string::npos) << shown << "\n" << r.out;
    for (const char* hidden : {"update-configuration", "init", "add-disk", "remove-disk", "list-disks", "install",
                               "resize"})
        EXPECT_EQ(r.out.find(std::string("\n  ") + hidden + " "), std::string::npos) << hidden;

    auto help = home.run({"vm", "update-configuration", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Update VM configuration with options such as CPU, Memory and display resolutions"),
              std::string::npos);
    // The space after --graphical-console keeps it from being satisfied by
    // --graphical-console-display, which begins the same way.
    for (const char* option :
         {"--name", "--cpu-count", "--memory-size-mb", "--disk-size-gb", "--graphical-console ",
          "--graphical-console-display", "--display-width", "--display-height", "--enable-dynamic-resolution",
          "--disable-dynamic-resolution", "--display-dpi", "--serial-console", "--vnc-port", "--mac-address",
          "--boot-mac-os-recovery", "--restore-image", "--vm-metadata"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// The hidden commands' help, whole: each value shows as its option's long
// name, with the help texts and order of their options.
TEST(CLIVMGroup, HiddenCommandsHelpInFull) {
    CLIHome home;
    struct Case {
        const char* command;
        std::string help;
    };
    // These texts are compared character by character. Spaces at line ends and the final empty
    // line belong to them, so an editor that trims trailing blanks would break the test.
    const Case cases[] = {
        {"update-configuration", R"(Update VM configuration with options such as CPU, Memory and display resolutions

Update the configuration of an existing VM with new options such as CPU, Memory, and display resolutions

Usage: tesk-engine vm update-configuration [OPTIONS]

Options:
  -h,--help                   Show help information.
  --name <name> REQUIRED      Virtual machine Name
  --cpu-count <cpu-count>     CPU Core count for vm. (Default: 2
  --memory-size-mb <memory-size-mb>
                              Memory Size in MB. (Default: 4096)
  --disk-size-gb <disk-size-gb>
                              Disk Size in GB. (Default: 40
  --graphical-console <graphical-console>
                              Enable a graphical display console to the vm on the host OS. (Default: False)
  --graphical-console-display <graphical-console-display>
                              Launch graphical display in chromeless fullscreen mode on a specific display. (Default: nil)
  --display-width <display-width>
                              Graphical console window display width in pixels. (Default: 1920
  --display-height <display-height>
                              Graphical console window display height in pixels. (Default: 1080
  --enable-dynamic-resolution Automatically configure the display to fit the window.
  --disable-dynamic-resolution
                              Automatically configure the display to fit the window.
  --display-dpi <display-dpi> Graphical console display density in pixels. (Default: 96)
  --serial-console <serial-console>
                              Attach stdin and stdout to vm serial console. (Default: False) 
  --vnc-port <vnc-port>       The port where the VNC server will be started (Default: 0) 
  --mac-address <mac-address> The custom MAC address for the vm to use (Default: <random>) 
  --boot-mac-os-recovery <boot-mac-os-recovery>
                              Boot the macOS in recovery mode. (Default: False) 
  --restore-image <restore-image>
                              macOS Restore image path ie. a path to an .ipsw file
  --vm-metadata <vm-metadata> Virtual machine metadata JSON object to be provided to the vm

)"},
        {"add-disk", R"(Attach a new disk to a virtual machine.

Warning: This command is deprecated and will be removed in a future version of Tesk Engine.

Use this command to attach a new disk to a specified virtual machine.
The disk size can be specified or a default size of 40GB will be used.

Usage: tesk-engine vm add-disk [OPTIONS]

Options:
  -h,--help                   Show help information.
  --name <name> REQUIRED      Name of the virtual machine to which the disk will be attached.
  --disk-name <disk-name> REQUIRED
                              Name of the disk to be attached.
  --disk-size-gb <disk-size-gb>
                              Size of the disk in GB. If not specified, the default size is 40GB.

)"},
        {"remove-disk", R"(Detach a disk from a virtual machine.

Warning: This command is deprecated and will be removed in a future version of Tesk Engine.

Use the `remove-disk` command to detach a specified disk from a virtual machine.
This command requires the name of the virtual machine and the name of the disk to be removed.
Ensure that the disk is not currently in use before removing it.

Usage: tesk-engine vm remove-disk [OPTIONS]

Options:
  -h,--help                   Show help information.
  -n,--name <name> REQUIRED   The name of the virtual machine from which the disk will be removed.
  -d,--disk-name <disk-name> REQUIRED
                              The name of the attached disk to be removed.

)"},
        {"list-disks", R"(List all attached disks for a specified virtual machine (VM) by name.

Warning: This command is deprecated and will be removed in a future version of Tesk Engine.

The `list-disks` command provides detailed information about all disks currently attached to a specific virtual machine.
By specifying the name of the VM, the command retrieves a list of attached disks and displays each disk's name and size.
This is useful for monitoring the storage resources allocated to a VM, especially in scenarios where multiple disks are used.

Usage: tesk-engine vm list-disks [OPTIONS]

Options:
  -h,--help                   Show help information.
  --name <name> REQUIRED      Specify the name of the virtual machine for which the attached disks will be listed.

)"},
        {"resize", R"(Manage disk space to ensure sufficient space is available for resizing a virtual machine (VM).

The `resize` command checks and ensures that there is enough disk space available for resizing a specified virtual machine.
It validates the VM's existence and verifies that the requested new size is a positive value.
The command ensures that sufficient space is available before the resizing process can begin.

Usage: tesk-engine vm resize [OPTIONS] vm-name

Positionals:
  vm-name REQUIRED            The name of the virtual machine to check for available space.

Options:
  -h,--help                   Show help information.
  -e,--ensure-space           Ensure sufficient space is available before resizing.
  -n,--new-image-size <new-image-size> REQUIRED
                              The new desired size for the VM's disk in gigabytes.

)"},
    };
    for (const auto& c : cases) {
        auto r = home.run({"vm", c.command, "--help"});
        EXPECT_EQ(r.status, 0) << c.command;
        // Help that was asked for goes to standard output and leaves standard error empty.
        EXPECT_EQ(r.err, "") << c.command;
        EXPECT_EQ(r.out, c.help) << c.command;
    }
}

// Every case fails validation before anything is sent or made: no server
// runs, so a case that reached the server would say it cannot connect.
TEST(CLIVMRun, ValidationTableTouchesNothing) {
    CLIHome home;
    // The cases name this file by its relative path. Its content does not matter here, because
    // those cases are refused for their display options.
    writeFile(home.path() / "restore.ipsw", "x");
    VMHome vms(home);
    vms.makeMachine("taken");
    // A host below macOS 14, which the dynamic resolution case needs in order to be refused. The
    // settings are written again further down for a host that accepts it.
    writePlatformSettings(home, {{"hostPlatformVersion", "13.6.0"}});
    // The message is the beginning of the expected error, so the limits that follow "must be
    // between " are left open.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Some rows fix the order of checks or an edge. With both a CPU count of 0 and a bad MAC
    // address, the CPU count is reported. 4294967298 is 2^32 + 2, which would pass as 2 if it were
    // cut to 32 bits, and 3000000000 does not fit a signed 32-bit number. 'Latest' with a capital
    // is looked up as a file. Naming no source and naming both give the same error.
    const std::vector<Case> cases = {
        {{"a", "--image", "x"}, "The vm name of 'a' is not valid" + nameRule},
        {{"my.vm", "--image", "x"}, "The vm name of 'my.vm' is not valid" + nameRule},
        {{"new-vm"}, "Either '--image <image>' or '--ipsw <ipsw>' is required"},
        {{"new-vm", "--image", "x", "--ipsw", "latest"}, "Either '--image <image>' or '--ipsw <ipsw>' is required"},
        {{"new-vm", "--ipsw", "Latest"}, "IPSW file not found: Latest"},
        {{"new-vm", "--image", "x", "--cpu", "0", "--mac-address", "zz"}, "CPU core count must be between "},
        {{"new-vm", "--image", "x", "--cpu", "4294967298"}, "CPU core count must be between "},
        {{"new-vm", "--image", "x", "--memory", "3000000000"}, "Memory size must be between "},
        {{"new-vm", "--image", "x", "--mac-address", "zz"}, "Invalid MAC address: zz"},
        {{"new-vm", "--ipsw", "restore.ipsw", "--enable-dynamic-resolution"},
         "Dynamic Resolution requires macOS 14 or later"},
        {{"new-vm", "--image", "x", "--net-interface", "en9"}, "Interface does not exist, please provide a known interface"},
        {{"taken", "--image", "x"}, "VM exists: taken"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"vm", "run"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = home.run(argv);
        EXPECT_EQ(r.status, 64) << c.message << "\n" << r.err;
        // A backward search that starts at position 0 can match nowhere else, so this is a test
        // for how the text begins.
        EXPECT_EQ(r.err.rfind("Error: " + c.message, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("tesk-engine vm run <vm-name> --image <image> [<options>]"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The refused names must not have left a bundle behind; just the machine made above is there.
    EXPECT_EQ(vms.machines(), std::vector<std::string>{"taken"});

    // On a macOS 14 host the same flag passes, with a display option it does not.
    writePlatformSettings(home, {{"hostPlatformVersion", "14.0.0"}});
    auto both = home.run({"vm", "run", "new-vm", "--ipsw", "restore.ipsw", "--enable-dynamic-resolution",
                          "--display-dpi", "144"});
    EXPECT_EQ(both.status, 64);
    EXPECT_NE(both.err.find("Mutually exclusive usage : `--enable-dynamic-resolution` together with"),
              std::string::npos)
        << both.err;
    // A bad mount is an error of the run, not of validation; still nothing made.
    auto mount = home.run({"vm", "run", "new-vm", "--image", "x", "--mount", "/only"});
    // Status 1 sets this apart from the refusals above, which end with 64 and show the usage line.
    EXPECT_EQ(mount.status, 1);
    EXPECT_EQ(mount.err, "Error: Invalid mount format. Use <src>:<dst>\n");
    EXPECT_EQ(vms.machines(), std::vector<std::string>{"taken"});
}

// Root's restore image is opened as the machine user, who will install
// from it: one that user cannot read, or that is no regular file, or that
// another user's link leads to, is refused with what it is.
TEST(CLIVMRun, AsRootARestoreImageIsTheMachineUsersToRead) {
    // Making a user, giving files away and starting the command as root all need root, so other
    // runs skip the test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TestUser user("teskrun");
    ASSERT_TRUE(user.ok());
    CLIHome home;
    ::chmod(home.path().c_str(), 0755);
    // As in root's 0700 home, under ~/Downloads.
    const fs::path downloads = home.path() / "root-home" / "Downloads";
    fs::create_directories(downloads);
    ::chmod(downloads.parent_path().c_str(), 0700);
    // The file's own mode does not matter here: the machine user is stopped at root-home, whose
    // mode 0700 lets in nobody but root.
    writeFile(downloads / "hidden.ipsw", "x");
    writeFile(home.path() / "open.ipsw", "x");
    const fs::path fifo = home.path() / "fifo.ipsw";
    // A plain open of a FIFO for reading waits until someone writes. The command must find out
    // what the path is without getting stuck, which the timedOut check below watches.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path mine = home.path() / "mine";
    fs::create_directories(mine);
    // The directory belongs to the machine user, so that user can put a link of its own into it.
    ASSERT_EQ(::chown(mine.c_str(), user.uid(), user.gid()), 0);
    // Inside the script $1 is the link and $2 its target, the home directory. Running it as the
    // user makes the user the link's owner, and that ownership is what the refusal rests on.
    runAs(user, "ln -s \"$2\" \"$1\"", {(mine / "link").string(), home.path().string()});
    const std::string hidden = (downloads / "hidden.ipsw").string(), throughLink = (mine / "link/open.ipsw").string();
    struct Case {
        std::string ipsw;
        std::string message;
    };
    // The third path ends at open.ipsw, which the machine user could read. It is refused for the
    // way it is reached, not for the file at its end.
    const std::vector<Case> cases = {
        {hidden, "IPSW file " + hidden + " cannot be read by the machine user " + user.name()},
        {fifo.string(), "IPSW file " + fifo.string() + " is not a regular file"},
        {throughLink, "IPSW file " + throughLink + " is reached through a link of another user"},
        {(home.path() / "none.ipsw").string(), "IPSW file not found: " + (home.path() / "none.ipsw").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ipsw);
        auto r = home.run({"vm", "run", "new-vm", "--ipsw", c.ipsw}, {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 64) << r.err;
        // The line break belongs to the comparison, so the message must end where the expected
        // text ends.
        EXPECT_EQ(r.err.rfind("Error: " + c.message + "\n", 0), 0u) << r.err;
    }
}

TEST(CLIVMStart, ValidationTable) {
    CLIHome home;
    VMHome vms(home);
    vms.makeMachine("stopped-vm");
    vms.makeMachine("broken-vm");
    // A bundle without its auxiliary disk counts as broken, even though its configuration is
    // intact.
    fs::remove(vms.bundle("broken-vm") / "disk-aux.img");
    vms.makeMachine("running-vm");
    // Holding the lock on config.json is all that makes this machine count as running; no runner
    // is started. The lock stays in a variable so that it is held while the cases run.
    auto lock = ConfigLock::acquire(vms.bundle("running-vm") / "config.json");
    // A host below macOS 14 with en0 as its one bridged interface. So dynamic resolution is
    // refused and en1 is unknown, while en0 can be used further down.
    writePlatformSettings(home, {{"hostPlatformVersion", "13.0.0"}, {"bridgedInterfaces", nlohmann::json::array({{{"identifier", "en0"}, {"localizedDisplayName", "Ethernet"}}})}});
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The dynamic resolution row names a missing machine and still gets the message about macOS,
    // so the host is checked before the machine is looked up.
    const std::vector<Case> cases = {
        {{"missing-vm"}, notFound("missing-vm")},
        {{"../../x"}, notFound("../../x")},
        {{"broken-vm"}, "The provided vm 'broken-vm' is broken."},
        {{"running-vm"}, "The specified vm 'running-vm' is already running and could not be started again."},
        {{"--enable-dynamic-resolution", "missing-vm"}, "Dynamic Resolution requires macOS 14 or later"},
        {{"--net-interface", "en1", "stopped-vm"}, "Interface does not exist, please provide a known interface"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"vm", "start"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = home.run(argv);
        EXPECT_EQ(r.status, 64) << c.message << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("Error: " + c.message + "\n", 0), 0u) << r.err;
    }
    // An empty machine user is refused; nothing is executed.
    auto noUser = home.run({"vm", "start", "stopped-vm", "--net-interface", "en0"},
                           {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", ""}});
    // The machine and the interface en0 are both valid, so the command gets past validation and
    // fails with status 1 instead of 64.
    EXPECT_EQ(noUser.status, 1);
    EXPECT_EQ(noUser.err, "Error: TESK_ENGINE_VIRTUAL_MACHINE_USER is empty: it must name the machine user\n");
}

// The runner stand-in records what it was started with: its pid, its whole
// command line, its blocked and ignored signals, its user and group.
class RunnerHandOver : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = copiedBundle(home.path() / "Copy.app");
        record = home.path() / "runner-record.json";
        vms.makeMachine("demo");
    }

    void installRecorder() { installRunnerRecorder(bundle, record); }

    CLIHome home;
    VMHome vms{home};
    fs::path bundle;
    fs::path record;
};

TEST_F(RunnerHandOver, ExecReplacesTheProgramWithTheRunnerAndItsFlags) {
    installRecorder();
    // Started as a ChildProcess because the test needs the process id of the command to compare
    // with the one in the record.
    ChildProcess cli({(bundle / "Contents/MacOS/tesk-engine").string(), "vm", "start", "--vnc-port", "5900", "--mount",
                      "/a:/b", "--recovery", "demo"},
                     vms.options());
    auto done = cli.wait(std::chrono::seconds(60));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0) << done->err;
    auto seen = nlohmann::json::parse(readFile(record));
    // The runner has the same process id as the command, which proves that the program was
    // replaced and did not start a child.
    EXPECT_EQ(seen["pid"], cli.pid());
    const std::string runner = (bundle / "Contents/Helpers/Tesk Engine Runner.app/Contents/MacOS/com.brenlow.tesk-engine.runvz").string();
    // The machine name moves to the front and the given flags follow. --enable-full-ui was not on
    // the command line: the command adds it here, and leaves it out further down where the
    // graphical console is disabled.
    EXPECT_EQ(seen["argv"], nlohmann::json::array({runner, "demo", "--vnc-port", "5900", "--mount", "/a:/b",
                                                   "--recovery", "--enable-full-ui"}));
    // Ctrl-C, a plain kill and a closed pipe reach the runner as they would
    // a fresh program, whatever the command-line program ignores itself.
    EXPECT_EQ(seen["SigBlk"], "0000000000000000");
    // The mask is a hexadecimal number in which signal n has bit n - 1. SIGINT is 2 and gives 0x2,
    // SIGPIPE is 13 and gives 0x1000, and SIGTERM is 15 and gives 0x4000. None of these three bits
    // may be set.
    uint64_t ignored = std::stoull(seen["SigIgn"].get<std::string>(), nullptr, 16);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << strsignal(sig);
    // The environment reaches it unchanged.
    EXPECT_EQ(seen["sock"], home.socketPath());

    // The stored flags do not carry over: none of them is passed.
    auto headless = home.runWith(bundle / "Contents/MacOS/tesk-engine",
                                 {"vm", "start", "--disable-graphical-console", "demo"});
    EXPECT_EQ(headless.status, 0) << headless.err;
    // The second run has overwritten the record, so this is the command line of the headless
    // start.
    EXPECT_EQ(nlohmann::json::parse(readFile(record))["argv"],
              nlohmann::json::array({runner, "demo", "--disable-graphical-console"}));
}

TEST_F(RunnerHandOver, MissingRunnerFailsTheExec) {
    // The recorder is left out on purpose: the machine passes validation and the failure comes
    // from the exec itself.
    auto r = home.runWith(bundle / "Contents/MacOS/tesk-engine", {"vm", "start", "demo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Failed to exec runvz process.\n");
}

TEST_F(RunnerHandOver, AsRootSwitchesToTheMachineUserAndHandsOverTheLogFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TestUser user("teskcli");
    ASSERT_TRUE(user.ok());
    installRecorder();
    fs::path log = home.path() / "demo.log";
    // Made by root, so the ownership checked below can only come from the hand-over.
    writeFile(log, "");
    // The user must reach the copied bundle and write its record.
    openTreeToAll(home.path());
    auto r = home.runWith(bundle / "Contents/MacOS/tesk-engine", {"vm", "start", "demo"},
                          {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}, {"TESK_ENGINE_LOG_FILE", log.string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    auto seen = nlohmann::json::parse(readFile(record));
    EXPECT_EQ(seen["uid"], user.uid());
    EXPECT_EQ(seen["gid"], user.gid());
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The log file goes to the machine user as well, which lets the runner write to it after the
    // switch.
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_gid, user.gid());

    // A log file with a second name may be anyone's file that the machine
    // user linked there: not handed over, and nothing runs.
    fs::path other = home.path() / "roots-file";
    writeFile(other, "root's");
    // The name has to be free before it can become a second name of the other file.
    fs::remove(log);
    fs::create_hard_link(other, log);
    // The record of the first start would otherwise still be there and make it look as if the
    // runner had run again.
    fs::remove(record);
    auto linked = home.runWith(bundle / "Contents/MacOS/tesk-engine", {"vm", "start", "demo"},
                               {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()},
                                {"TESK_ENGINE_LOG_FILE", log.string()}});
    EXPECT_EQ(linked.status, 1);
    // Two steps speak here. Logging refuses the file and falls back to standard error, then the
    // hand-over of the same file fails and ends the command before the exec.
    EXPECT_EQ(linked.err, "The log file " + log.string() +
                              " is refused: it has more than one link; logging to standard error instead\n"
                              "Error: Failed to set ownership for runvz process: " + log.string() + "\n");
    // Both names lead to one file, so changing the owner of the log would have changed the owner
    // of this one too.
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(fs::exists(record)) << "the runner ran";
}

// Root's foreground start hands over only the log its own walk reaches: one
// named below the machine user's link to a root directory stays root's, and
// the refused place is said once, the lines going to standard error. Root's
// own log, handed to the machine user for the machine, still takes root's
// later lines.
TEST_F(RunnerHandOver, AsRootOnlyTheLogRootsWalkReachesIsHandedOverAndRootKeepsWritingIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TestUser user("teskcli");
    ASSERT_TRUE(user.ok());
    installRecorder();
    openTreeToAll(home.path());
    const fs::path roots = home.path() / "roots", users = home.path() / "users";
    // Created after openTreeToAll, so the modes of this directory and of its log are set one by
    // one: the machine user can enter and read but not write.
    fs::create_directories(roots);
    ::chmod(roots.c_str(), 0755);
    fs::create_directories(users);
    ASSERT_EQ(::chown(users.c_str(), user.uid(), user.gid()), 0);
    writeFile(roots / "cli.log", "root's\n");
    ::chmod((roots / "cli.log").c_str(), 0644);
    // Makes users/logs a link that belongs to the machine user and leads to root's directory, so
    // users/logs/cli.log is the same file as roots/cli.log.
    runAs(user, "ln -s \"$2\" \"$1\"", {(users / "logs").string(), roots.string()});
    const fs::path below = users / "logs" / "cli.log";
    const EnvChanges asUser = {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}};
    // Builds the environment from a copy, so the log named for one start does not carry over into
    // the next.
    auto withLog = [&](const fs::path& log) {
        EnvChanges env = asUser;
        env["TESK_ENGINE_LOG_FILE"] = log.string();
        return env;
    };
    const std::string cli = (bundle / "Contents/MacOS/tesk-engine").string();

    auto r = home.runWith(cli, {"vm", "start", "demo"}, withLog(below));
    EXPECT_EQ(r.status, 0) << r.err;
    // Unlike a log with a second hard link, a log behind another user's link does not stop the
    // start: it is left alone and the runner still runs.
    EXPECT_TRUE(fs::exists(record)) << "the runner did not run";
    struct stat st {};
    ASSERT_EQ(::stat((roots / "cli.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // Neither the owner nor the content may change: the lines of the command must not have reached
    // the file through the link.
    EXPECT_EQ(readFile(roots / "cli.log"), "root's\n");
    const std::string refused = "The log file " + below.string() +
                                " is refused: it is reached through a link of another user; logging to standard "
                                "error instead\n";
    // Has to be an ASSERT, because the next check starts its search one character after this match
    // and would mean nothing without one.
    ASSERT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(refused, r.err.find(refused) + 1), std::string::npos) << "said more than once\n" << r.err;
    // A message of its own from the hand-over, besides the one from logging, so that both steps
    // are seen to turn the path down.
    EXPECT_NE(r.err.find("The log file " + below.string() +
                         " is not handed to the machine user: it is reached through a link of another user"),
              std::string::npos)
        << r.err;

    // Root's own log in root's directory: the machine's for the run, and
    // still root's to write after it.
    const fs::path own = roots / "own.log";
    auto started = home.runWith(cli, {"vm", "start", "demo"}, withLog(own));
    EXPECT_EQ(started.status, 0) << started.err;
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    // A machine whose config.json is no file logs a warning of root's.
    vms.makeMachine("odd");
    fs::remove(vms.bundle("odd") / "config.json");
    // With a FIFO in the place of config.json the command has something to warn about, which
    // produces the later line the test looks for.
    ASSERT_EQ(::mkfifo((vms.bundle("odd") / "config.json").c_str(), 0644), 0);
    // The file belongs to the machine user by now, and root must still be able to append to it.
    // The exit status is left open, since the log line is what counts here.
    auto later = home.runWith(cli, {"vm", "start", "odd"}, withLog(own));
    EXPECT_NE(later.err.find("warning"), std::string::npos) << later.err;
    // Looks in the file and not in standard error, as a line that had merely been sent to standard
    // error would be lost to the log.
    EXPECT_NE(readFile(own).find(" warning com.brenlow.tesk-engine : "), std::string::npos)
        << "root's later line was lost:\n" << readFile(own) << "\n" << later.err;
}

TEST(CLIVMServerBacked, ValidationTableWithALockHolderAndSocketFiles) {
    CLIHome home;
    VMHome vms(home);
    vms.makeMachine("stopped-vm");
    vms.makeMachine("running-vm");
    vms.makeMachine("detached-vm");
    vms.makeMachine("broken-vm");
    fs::remove(vms.bundle("broken-vm") / "disk-aux.img");
    // Both locks are held by the test itself for its whole length, which makes the two machines
    // count as running without any runner.
    auto running = ConfigLock::acquire(vms.bundle("running-vm") / "config.json");
    auto detached = ConfigLock::acquire(vms.bundle("detached-vm") / "config.json");
    // A held lock together with run.sock is what detached mode looks like to the command. An
    // ordinary file is enough, as validation goes by its presence.
    writeFile(vms.bundle("detached-vm") / "run.sock", "");
    // A file and not a directory: to stop it is no machine at all, while as the destination of a
    // clone its name is taken.
    writeFile(vms.dataDir() / "plain-file", "");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Several rows fix the order of the checks. The edit with a CPU count of 0 names a missing
    // machine and still gets the range error, so values come before the lookup. Cloning 'x' to
    // 'y', both too short, reports 'y', so the destination's name is checked before the source's.
    // The list row passes validation and fails at the missing server.
    const std::vector<Case> cases = {
        {{"stop", "missing-vm"}, notFound("missing-vm")},
        {{"stop", "plain-file"}, notFound("plain-file")},
        {{"stop", "stopped-vm"}, "The specified vm 'stopped-vm' is not running."},
        {{"stop", "running-vm"}, "The specified vm 'running-vm' is not running in detached mode."},
        {{"console", "missing-vm"}, notFound("missing-vm")},
        {{"console", "stopped-vm"}, "The specified vm 'stopped-vm' is not running."},
        {{"console", "running-vm"}, "The specified vm 'running-vm' is not running in detached mode."},
        {{"edit", "missing-vm", "--cpu", "0"}, "CPU core count must be between "},
        {{"edit", "stopped-vm", "--metadata", "not base64!"}, "Metadata is not a valid base64 encoded string"},
        {{"edit", "missing-vm", "--cpu", "2"}, notFound("missing-vm")},
        {{"edit", "broken-vm", "--cpu", "2"}, "The provided vm 'broken-vm' is broken."},
        {{"edit", "running-vm", "--cpu", "2"}, "The specified vm 'running-vm' is running and could not be edited."},
        {{"edit", "stopped-vm"}, "At least one option must be provided to edit the configuration of vm 'stopped-vm'"},
        {{"clone", "x", "y"}, "The vm name of 'y' is not valid" + nameRule},
        {{"clone", "x", "new-vm"}, "The vm name of 'x' is not valid" + nameRule},
        {{"clone", "missing-vm", "new-vm"},
         "The specified source VM 'missing-vm' could not be found. Please provde the name of an existing VM."},
        {{"clone", "broken-vm", "new-vm"}, "The specified source VM 'broken-vm' is not a valid VM bundle."},
        {{"clone", "stopped-vm", "plain-file"}, "The specified destination VM 'plain-file' is already an existing VM."},
        {{"list", "a", "c"}, "Cannot connect to the Tesk Engine server at "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"vm"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = home.run(argv);
        // The failure text prints the first two arguments, so every row needs at least two.
        EXPECT_EQ(r.err.rfind("Error: " + c.message, 0), 0u) << c.args[0] << " " << c.args[1] << "\n" << r.err;
        // Only the server's absence is not a usage error.
        EXPECT_EQ(r.status, c.args[0] == "list" ? 1 : 64) << r.err;
    }
    // With a socket the stop reaches for the server, which is not there.
    auto stop = home.run({"vm", "stop", "detached-vm"});
    // The socket file lets the command through validation, so it fails on the connection with
    // status 1 and not on usage with 64.
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.err, "Error: Cannot connect to the Tesk Engine server at " + home.socketPath() + "\n");
    // The counterpart to the refused edits: a stopped machine and one valid option pass all checks
    // and get as far as the connection.
    auto passes = home.run({"vm", "edit", "stopped-vm", "--display-dpi", "144"});
    EXPECT_EQ(passes.err, "Error: Cannot connect to the Tesk Engine server at " + home.socketPath() + "\n");
}

TEST(CLIVMDisks, AddListRemoveAndResize) {
    CLIHome home;
    VMHome vms(home);
    vms.makeMachine("m1");
    auto added = home.run({"vm", "add-disk", "--name", "m1", "--disk-name", "data"});
    EXPECT_EQ(added.status, 0) << added.err;
    // No size was given, so the default of 40 GB applies.
    EXPECT_EQ(added.out, "Disk data 40GB added to VM [m1]\n");
    struct stat st {};
    ASSERT_EQ(::stat((vms.bundle("m1") / "data.aimg").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 40ll << 30);
    // Blocks are counted in units of 512 bytes, so fewer than 64 means that less than 32 KiB is in
    // use for a file of 42949672960 bytes.
    EXPECT_LT(st.st_blocks, 64);  // sparse
    auto again = home.run({"vm", "add-disk", "--name", "m1", "--disk-name", "data", "--disk-size-gb", "1"});
    EXPECT_EQ(again.out, "Disk data alredy exists in VM [m1]\n");
    // The second call asked for 1 GB. The size is still 40 GB, so an existing disk is neither
    // resized nor made anew.
    EXPECT_EQ(fs::file_size(vms.bundle("m1") / "data.aimg"), 40ull << 30);
    EXPECT_EQ(home.run({"vm", "add-disk", "--name", "m1", "--disk-name", "empty", "--disk-size-gb", "0"}).out,
              "Disk empty 0GB added to VM [m1]\n");
    // The listing goes by the ending in lower case, and this file must not appear in it.
    writeFile(vms.bundle("m1") / "UPPER.AIMG", "x");

    auto listed = home.run({"vm", "list-disks", "--name", "m1"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.rfind("Disks for VM : m1\n\n", 0), 0u) << listed.out;
    // A separator of 17 dashes closes the entry. The entries are searched for one by one, which
    // leaves their order open.
    EXPECT_NE(listed.out.find("Name: data.aimg\nSize: 40 GB\n" + std::string(17, '-') + "\n"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("Name: empty.aimg\nSize: Zero KB\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("UPPER"), std::string::npos);

    EXPECT_EQ(home.run({"vm", "remove-disk", "-n", "m1", "-d", "data"}).out, "Disk data deleted from VM [m1]\n");
    auto absent = home.run({"vm", "remove-disk", "-n", "m1", "-d", "data"});
    // Removing a disk that is not there counts as success and says nothing.
    EXPECT_EQ(absent.status, 0);
    EXPECT_EQ(absent.out, "");

    // Names that would leave the bundle are refused before any path is made.
    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    // The error is compared whole here. Names made of dots are refused as disk names, while a
    // machine name with a path in it is reported as not found.
    for (const auto& c : std::vector<Refusal>{
             {{"add-disk", "--name", "m1", "--disk-name", "../escape"}, "Error: The disk name '../escape' is not valid.\n"},
             {{"add-disk", "--name", "m1", "--disk-name", ".."}, "Error: The disk name '..' is not valid.\n"},
             {{"remove-disk", "-n", "m1", "-d", "."}, "Error: The disk name '.' is not valid.\n"},
             {{"add-disk", "--name", "../m1", "--disk-name", "d"}, "Error: " + notFound("../m1") + "\n"},
             {{"add-disk", "--name", "nope", "--disk-name", "d"}, "Error: " + notFound("nope") + "\n"},
             {{"list-disks", "--name", "nope"}, "Error: " + notFound("nope") + "\n"},
         }) {
        std::vector<std::string> argv{"vm"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = home.run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // The place where '../escape' would have ended up: one level above the bundle, in the data
    // directory.
    EXPECT_FALSE(fs::exists(vms.dataDir() / "escape.aimg"));
    EXPECT_FALSE(fs::exists(vms.dataDir() / "nope"));

    struct Resize {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The rows follow the order of the checks. Without -e the command stops before it looks for
    // 'nope'. With -e the missing machine is reported although the size of 0 is wrong too, and the
    // size is judged once the machine exists. Lack of space ends with status 1, as it is a finding
    // about the host and not a usage error.
    for (const auto& c : std::vector<Resize>{
             {{"nope", "-n", "100"}, 64, "Error: Currently, the resize command works only with --ensure-space\n"},
             {{"nope", "-e", "-n", "0"}, 64, "Error: The VM 'nope' does not exist\n"},
             {{"m1", "-e", "-n", "0"}, 64, "Error: The new image size must be a positive integer.\n"},
             {{"m1", "-e", "-n", "1"}, 0, ""},
             {{"m1", "-e", "-n", "100000000"}, 1, "Error: Insufficient total space: "},
         }) {
        std::vector<std::string> argv{"vm", "resize"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = home.run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Compares as many characters as the expected text has, because the amounts of space that
        // follow depend on the host.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
}

TEST(CLIVMUpdateConfiguration, CreatesUpdatesConvertsAndRenames) {
    CLIHome home;
    VMHome vms(home);
    // The machine does not exist yet: the command makes its bundle, with defaults for all that is
    // not named.
    auto made = home.run({"vm", "update-configuration", "--name", "m1", "--cpu-count", "4"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out + made.err, "");
    auto config = vms.config("m1");
    EXPECT_EQ(config["cpu"], 4);
    EXPECT_EQ(config["memorySizeMB"], 4096);
    EXPECT_EQ(config["diskSizeGB"], 40);
    EXPECT_EQ(config["displayWidth"], 1920);
    EXPECT_TRUE(fs::exists(vms.bundle("m1") / "metadata.json"));
    // Kept to show that later updates change the configuration without giving the machine a new
    // UID.
    const auto uid = config["UID"];

    // Only the named values change.
    ASSERT_EQ(home.run({"vm", "update-configuration", "--name", "m1", "--memory-size-mb", "8192", "--graphical-console",
                        "false", "--enable-dynamic-resolution", "--disable-dynamic-resolution", "--vnc-port", "5900",
                        "--serial-console", "true", "--graphical-console-display", "x"})
                  .status,
              0);
    config = vms.config("m1");
    EXPECT_EQ(config["UID"], uid);
    EXPECT_EQ(config["cpu"], 4);
    EXPECT_EQ(config["memorySizeMB"], 8192);
    // Both resolution flags were given, and the disabling one wins.
    EXPECT_EQ(config["dynamicResolution"], false);

    // A copy under a new directory name takes the new name.
    fs::copy(vms.bundle("m1"), vms.bundle("m2"));
    ASSERT_EQ(home.run({"vm", "update-configuration", "--name", "m2", "--display-dpi", "144"}).status, 0);
    EXPECT_EQ(vms.config("m2")["displayDPI"], 144);
    // The original must be unaffected by the update of its copy, which started with the same
    // files.
    EXPECT_EQ(vms.config("m1")["displayDPI"], 96);

    // A legacy bundle is converted, then updated.
    fs::create_directories(vms.bundle("legacy"));
    // The old layout has cpuCount instead of cpu and keeps the hardware model and the machine
    // identifier in config.json, with no metadata.json beside it.
    writeFile(vms.bundle("legacy") / "config.json",
              R"({"UID":"0F7E4A5C-2B1D-4C3E-9A8B-7D6C5E4F3A2B","hardwareModel":"aGFyZHdhcmUtbW9kZWw=",)"
              R"("machineIdentifier":"bWFjaGluZS1pZGVudGlmaWVy","installed":true,"diskSizeGB":40,"cpuCount":2,)"
              R"("memorySizeMB":4096,"memorySize":4294967296,"restoreImage":"default","graphicalConsole":true,)"
              R"("serialConsole":false,"displayWidth":1920,"displayHeight":1080,"displayDPI":96})");
    auto legacy = home.run({"vm", "update-configuration", "--name", "legacy", "--cpu-count", "3"});
    EXPECT_EQ(legacy.status, 0) << legacy.err;
    // Read under the new key, so this shows the conversion as well as the update from 2 to 3.
    EXPECT_EQ(vms.config("legacy")["cpu"], 3);
    EXPECT_EQ(vms.config("legacy")["UID"], "0F7E4A5C-2B1D-4C3E-9A8B-7D6C5E4F3A2B");

    // An empty restore image is none: the stored one stays, and the bundle
    // can still be updated afterwards.
    auto emptyImage = home.run({"vm", "update-configuration", "--name", "m1", "--restore-image", ""});
    EXPECT_EQ(emptyImage.status, 0) << emptyImage.err;
    EXPECT_EQ(emptyImage.out + emptyImage.err, "");
    EXPECT_EQ(vms.config("m1")["restoreImage"], "default");
    // Proves that the bundle can still be loaded after the update with the empty image.
    EXPECT_EQ(home.run({"vm", "update-configuration", "--name", "m1", "--cpu-count", "5"}).status, 0);
    EXPECT_EQ(vms.config("m1")["cpu"], 5);

    struct Refusal {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The rows with just "Error: " leave the wording open and rest on the status of 64.
    for (const auto& c : std::vector<Refusal>{
             {{"--name", "m1", "--mac-address", "aa:bb"}, 64,
              "Error: MAC address not in the required format: XX:XX:XX:XX:XX:XX!\n"},
             {{"--name", "m1", "--vnc-port", "70000"}, 64, "Error: "},
             {{"--name", "m1", "--graphical-console", "yes"}, 64, "Error: "},
             {{"--cpu-count", "2"}, 64, "Error: "},
             {{"--name", "../escape"}, 64, "Error: The vm name of '../escape' is not valid" + nameRule + "\n"},
         }) {
        std::vector<std::string> argv{"vm", "update-configuration"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = home.run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
    // Still the value from the update further up, so the refused commands have not reset the
    // stored configuration.
    EXPECT_EQ(vms.config("m1")["memorySizeMB"], 8192);
    EXPECT_FALSE(fs::exists(vms.dataDir().parent_path() / "escape"));
}

// A machine whose stored values all differ from the defaults: a command
// changes what it names and keeps every other value and the bundle's
// identity; the console, no stored setting, and the options no command
// reads change nothing.
TEST(CLIVMUpdateConfiguration, SettingsNotNamedStayAsStored) {
    CLIHome home;
    VMHome vms(home);
    const auto share = home.path() / "share";
    fs::create_directories(share);
    const std::string restoreImage = (home.path() / "stored.ipsw").string();
    // Each number differs from its default, such as 3 CPUs against 2, 7 GB against 40 and 144 dpi
    // against 96. A command that wrote defaults for what was not named would fail the comparison.
    auto made = home.run({"vm", "update-configuration", "--name", "m1", "--cpu-count", "3", "--memory-size-mb", "6144",
                          "--disk-size-gb", "7", "--display-width", "1280", "--display-height", "800", "--display-dpi",
                          "144", "--enable-dynamic-resolution", "--mac-address", "02:11:22:33:44:55", "--restore-image",
                          restoreImage, "--vm-metadata", "eyJhIjoxfQ=="});
    ASSERT_EQ(made.status, 0) << made.err;
    auto stored = vms.config("m1");
    // Set in the JSON directly, as update-configuration has no options for the installed mark and
    // the mounts. They must survive the updates like the rest.
    stored["installed"] = true;
    stored["mounts"] = nlohmann::json::array({{{"src", share.string()}, {"dest", "/mnt/share"}}});
    const auto configFile = vms.bundle("m1") / "config.json";
    const auto metadataFile = vms.bundle("m1") / "metadata.json";
    const std::string identity = readFile(metadataFile);

    struct Case {
        std::vector<std::string> args;
        nlohmann::json changed;  // the stored keys the command sets, with their values
    };
    // Some options change more or less than their own key. The memory size is stored twice, as
    // 2048 MB and as 2048 << 20 = 2147483648 bytes. The MAC address is stored in lower case. The
    // dpi row leaves dynamicResolution out of its changes, because the flag beside it keeps the
    // stored value of true.
    std::vector<Case> cases = {
        {{"--cpu-count", "5"}, {{"cpu", 5}}},
        {{"--memory-size-mb", "2048"}, {{"memorySizeMB", 2048}, {"memorySize", 2048ull << 20}}},
        {{"--disk-size-gb", "9"}, {{"diskSizeGB", 9}}},
        // A display size without either resolution flag turns the following
        // of the window off.
        {{"--display-height", "600"}, {{"displayHeight", 600}, {"dynamicResolution", false}}},
        {{"--display-dpi", "72", "--enable-dynamic-resolution"}, {{"displayDPI", 72}}},
        {{"--disable-dynamic-resolution"}, {{"dynamicResolution", false}}},
        {{"--mac-address", "02:AA:BB:CC:DD:EE"}, {{"macAddress", "02:aa:bb:cc:dd:ee"}}},
        {{"--vm-metadata", "e30="}, {{"vmMetadata", "e30="}}},
        {{"--restore-image", "/images/other.ipsw"}, {{"restoreImage", "/images/other.ipsw"}}},
    };
    for (const auto& args : optionsThatStoreNothing()) cases.push_back({args, nlohmann::json::object()});
    for (const auto& c : cases) {
        SCOPED_TRACE(shownCommand("update-configuration", c.args));
        // Each case starts from the same stored values, so the change made by one does not show up
        // in the next.
        writeFile(configFile, stored.dump());
        std::vector<std::string> argv{"vm", "update-configuration", "--name", "m1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = home.run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        auto expected = stored;
        // Replaces the keys the case names and leaves the rest as stored, so the comparison below
        // covers the whole configuration.
        expected.update(c.changed);
        EXPECT_EQ(vms.config("m1"), expected);
        // The identity file must stay the same byte for byte, unlike after an installation, which
        // replaces it.
        EXPECT_EQ(readFile(metadataFile), identity);
    }
}

}  // namespace
}  // namespace tesk::test
