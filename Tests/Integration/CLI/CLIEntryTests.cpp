// The program's front door as a user meets it: help, version, usage errors
// and exit statuses, and the failure when no server runs.

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "Integration/CLI/CLITestSupport.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

// Running the program with no arguments must act as a request for help, so the empty list goes
// through the same checks as the two flags: status 0, the text on stdout and nothing on stderr.
TEST(CLIEntry, RootHelpWithoutArgumentsListsTheGroupsInOrder) {
    CLIHome home;
    // The first element is spelled out as a vector because the list's type is deduced from it; a
    // bare {"--help"} gives the compiler no type to deduce.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help"}, {"-h"}}) {
        auto r = home.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match only at the very start, so comparing its result with 0
        // is a prefix test. The other tests here use it the same way.
        EXPECT_EQ(r.out.rfind("Tesk Engine\n\nTesk Engine is a powerful command-line tool designed for managing Tesk "
                              "virtual machines on Apple Silicon Macs.\n",
                              0),
                  0u)
            << r.out;
        EXPECT_NE(r.out.find("Quickstart: To launch your first Tesk virtual machine, execute the following command,\n"
                             "replacing <your-vm-name> with a name for your VM. This will pull the latest Tesk image and "
                             "start the VM:\n\ntesk-engine vm run <your-vm-name> --image "),
                  std::string::npos);
        // The newline and two spaces before each name, and the space after it, tie the match to a
        // row of the listing. The "vm" inside the quickstart's command line does not count.
        auto vm = r.out.find("\n  vm "), image = r.out.find("\n  image "), info = r.out.find("\n  info "),
             server = r.out.find("\n  server ");
        ASSERT_NE(vm, std::string::npos) << r.out;
        EXPECT_LT(vm, image);
        EXPECT_LT(image, info);
        EXPECT_LT(info, server);
        // npos is the largest size_t, so a missing server row would still satisfy info < server
        // and needs this check. A missing image or info already fails above, where it stands on
        // the left of a comparison.
        EXPECT_NE(server, std::string::npos);
    }
}

TEST(CLIEntry, GroupsWithoutSubcommandShowTheirHelp) {
    CLIHome home;
    auto image = home.run({"image"});
    EXPECT_EQ(image.status, 0);
    EXPECT_NE(image.out.find("Manage Tesk images including pushing, pulling, and other operations."), std::string::npos);
    for (const char* shown : {"push", "pull", "list", "copy", "delete"})
        EXPECT_NE(image.out.find(std::string("\n  ") + shown + " "), std::string::npos) << shown;
    // The space after the name is left out here, which makes the search wider: a row that ended
    // right after a hidden name would be found too.
    for (const char* hidden : {"export", "import", "split-configuration"})
        EXPECT_EQ(image.out.find(std::string("\n  ") + hidden), std::string::npos) << hidden;

    auto server = home.run({"server"});
    EXPECT_EQ(server.status, 0);
    auto start = server.out.find("\n  start "), stop = server.out.find("\n  stop "), status = server.out.find("\n  status ");
    ASSERT_NE(start, std::string::npos) << server.out;
    EXPECT_LT(start, stop);
    EXPECT_LT(stop, status);

    // Hidden commands still run and still have help.
    auto exportHelp = home.run({"image", "export", "--help"});
    EXPECT_EQ(exportHelp.status, 0);
    EXPECT_NE(exportHelp.out.find("Export image in Apple Archive format"), std::string::npos);
}

TEST(CLIEntry, VersionAndLogLevelEntries) {
    CLIHome home;
    auto version = home.run({"--version"}, {{"TESK_ENGINE_LOG_LEVEL", "debug"}});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "0.9.0-5e2b7a1c\n");
    // Only the level entry is ruled out, not all of stderr, so other output at debug level would
    // not fail this.
    EXPECT_EQ(version.err.find("log level: "), std::string::npos) << version.err;

    auto traced = home.run({"image"}, {{"TESK_ENGINE_LOG_LEVEL", "trace"}});
    EXPECT_EQ(traced.status, 0);
    auto entering = traced.err.find("Entering main()");
    auto level = traced.err.find("log level: trace");
    // Both entries must be found before their order is compared; a missing level entry would be
    // npos and so count as later than the first one.
    ASSERT_NE(entering, std::string::npos) << traced.err;
    ASSERT_NE(level, std::string::npos) << traced.err;
    EXPECT_LT(entering, level);

    auto quiet = home.run({"image"});
    EXPECT_EQ(quiet.err, "");
}

// No server is started for these rows. A command that got as far as connecting would end with
// status 1, as the next test shows, so 64 also proves that the refusal came earlier.
TEST(CLIEntry, UsageErrorsExitWith64AndShowUsage) {
    CLIHome home;
    // message and usage may stand anywhere in stderr, so a row gives just the telling part. A
    // usage string that names a subcommand shows that the error was reported for that subcommand
    // and not for its group.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usage;
    };
    // It follows the flag's name without dashes: "recovery" + flagValue gives "recovery was given
    // a disallowed flag override". It has to be a std::string, since two literals cannot be joined
    // with +.
    const std::string flagValue = " was given a disallowed flag override";
    // The row with --mount marks the limit of the flag check: "--recovery=" is the mount's value
    // there, so parsing succeeds and the run ends at the unknown machine m1, still with 64.
    const Case cases[] = {
        {{"frobnicate"}, "", "Usage: tesk-engine "},
        {{"image", "pull"}, "remote-name", "Usage: tesk-engine image pull "},
        {{"image", "push", "local"}, "remote-name", "Usage: tesk-engine image push "},
        {{"image", "list", "-o", "xml"}, "xml", "Usage: tesk-engine image list "},
        {{"image", "list", "-o", "JSON"}, "JSON", "Usage: tesk-engine image list "},
        {{"image", "copy", "one"}, "destination-image", "Usage: tesk-engine image copy "},
        {{"image", "delete"}, "image-name", "Usage: tesk-engine image delete "},
        {{"image", "pull", "-u", "someone", "127.0.0.1:1/a"},
         "Both username and password must be provided for registry authentication.", "Usage: tesk-engine image pull "},
        {{"image", "push", "-p", "secret", "local", "127.0.0.1:1/a"},
         "Both username and password must be provided for registry authentication.", "Usage: tesk-engine image push "},
        {{"image", "pull", "--password-stdin", "127.0.0.1:1/a"},
         "Both username and password must be provided for registry authentication.", "Usage: tesk-engine image pull "},
        {{"image", "pull", "-u", "a", "-p", "b", "--password-stdin", "127.0.0.1:1/a"}, "excludes",
         "Usage: tesk-engine image pull "},
        {{"info", "extra"}, "extra", "Usage: tesk-engine info"},
        // No flag takes a value.
        {{"vm", "start", "m1", "--recovery=yes"}, "recovery" + flagValue, "Usage: tesk-engine vm start "},
        {{"vm", "start", "m1", "--detach=false"}, "detach" + flagValue, "Usage: tesk-engine vm start "},
        {{"vm", "run", "m1", "--image", "base", "--disable-graphical-console=1"}, "disable-graphical-console" + flagValue,
         "Usage: tesk-engine vm run "},
        {{"vm", "update-configuration", "--name", "m1", "--enable-dynamic-resolution=false"},
         "enable-dynamic-resolution" + flagValue, "Usage: tesk-engine vm update-configuration "},
        {{"vm", "resize", "m1", "-n", "50", "--ensure-space=no"}, "ensure-space" + flagValue,
         "Usage: tesk-engine vm resize "},
        {{"image", "push", "--archive=1", "local", "127.0.0.1:1/a"}, "archive" + flagValue,
         "Usage: tesk-engine image push "},
        // Not even the values the parser itself reads as the plain flag.
        {{"vm", "start", "m1", "--recovery=true"}, "recovery" + flagValue, "Usage: tesk-engine vm start "},
        {{"vm", "start", "m1", "--recovery="}, "recovery" + flagValue, "Usage: tesk-engine vm start "},
        {{"vm", "start", "--detach={}", "m1"}, "detach" + flagValue, "Usage: tesk-engine vm start "},
        {{"vm", "start", "m1", "--help="}, "help" + flagValue, "Usage: tesk-engine vm start "},
        {{"--version=true"}, "version" + flagValue, "Usage: tesk-engine "},
        // A value that looks like such a flag belongs to the option before it.
        {{"vm", "start", "m1", "--mount", "--recovery="}, "The provided vm 'm1' could not be found",
         "Usage: tesk-engine vm start "},
        {{"info", "one", "two", "three"}, "The following arguments were not expected: one two three\n",
         "Usage: tesk-engine info"},
    };
    for (const auto& c : cases) {
        auto r = home.run(c.args);
        // The rows share the same assertion lines, so the joined arguments are what tells a reader
        // which row failed.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, 64) << joined << r.err;
        EXPECT_EQ(r.out, "") << joined;
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << joined << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << r.err;
        EXPECT_NE(r.err.find(c.usage), std::string::npos) << joined << r.err;
        // The match starts at "--help'" because the command named before it differs from row to
        // row.
        EXPECT_NE(r.err.find("--help' for more information."), std::string::npos) << joined << r.err;
        // Refused before any contact: the password never shows.
        EXPECT_EQ(r.err.find("secret"), std::string::npos);
    }
}

// Three states of the socket path are tried in turn: no file, a plain file, and a listener that
// never answers. Each must give the same error line, status 1 and, where timed, an end within five
// seconds.
TEST(CLIEntry, EveryServerCommandFailsToConnectWithoutAServer) {
    CLIHome home;
    // The test creates none of the images named here, so getting the connection error also shows
    // that connecting comes before a missing image is reported.
    const std::vector<std::string> commands[] = {
        {"info"},
        {"image", "list"},
        {"image", "list", "-o", "json"},
        {"image", "pull", "127.0.0.1:1/tesk/base:latest"},
        {"image", "pull", "-u", "user", "-p", "secret", "127.0.0.1:1/tesk/base"},
        {"image", "push", "local", "127.0.0.1:1/tesk/base:latest"},
        {"image", "copy", "a", "b"},
        {"image", "delete", "a"},
    };
    // stderr is compared with this as a whole, so nothing else may appear there, the password of
    // the pull row included.
    const std::string expected = "Error: Cannot connect to the Tesk Engine server at " + home.socketPath() + "\n";
    for (const auto& args : commands) {
        auto began = std::chrono::steady_clock::now();
        auto r = home.run(args);
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.status, 1) << args[0] << " " << args.back();
        EXPECT_EQ(r.err, expected) << args.back();
        // info prints what it knows of the host before it needs the server, so its stdout is
        // filled even though it fails. The text closes with an empty line.
        if (args[0] == "info") {
            EXPECT_NE(r.out.find("Operating System: "), std::string::npos);
            EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
        } else {
            EXPECT_EQ(r.out, "") << args.back();  // push prints nothing before its call is open
        }
        EXPECT_LT(took, std::chrono::seconds(5));
    }
    // A socket file with nobody behind it fails the same way.
    writeFile(home.socketPath(), "");
    auto r = home.run({"image", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected);

    // So does a server that takes the connection and never answers: the
    // ping's own limit ends the wait.
    fs::remove(home.socketPath());
    // SOCK_CLOEXEC keeps the listener out of the programs that home.run starts.
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strcpy checks no bounds, so the length is asserted first. The comparison is strict to leave
    // a byte for the terminating null: with Linux's 108 bytes, a path of 107 characters still
    // fits.
    ASSERT_LT(home.socketPath().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, home.socketPath().c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever calls accept. The kernel completes connections into the backlog by itself, so
    // the client connects and then waits for an answer.
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    auto began = std::chrono::steady_clock::now();
    auto silent = home.run({"image", "list"});
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.err, expected);
    EXPECT_LT(took, std::chrono::seconds(5));
}

// The engine's directories come with the first command that needs them, and
// only then: one that stops before (help, a name refused by its checks)
// leaves the homes as they were; one that cannot make them prints the line
// every engine program prints and exits 1.
TEST(CLIEntry, TheEngineDirectoriesComeWithTheFirstCommandThatNeedsThem) {
    CLIHome home;
    // The expected status is part of the row because the commands differ: a refused name ends run
    // and start with 64, but delete with 1.
    const struct {
        std::vector<std::string> args;
        int status;
    } untouched[] = {
        {{"--help"}, 0},
        {{"vm", "--help"}, 0},
        {{"vm", "run", "bad.name", "--image", "base"}, 64},
        {{"vm", "start", "bad.name"}, 64},
        {{"vm", "delete", "bad.name"}, 1},
    };
    // The rows share one home, so a directory made by one row fails the later ones too; the first
    // failure names the cause.
    for (const auto& c : untouched) {
        auto r = home.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
        EXPECT_FALSE(fs::exists(home.dataHome() / "tesk")) << c.args.back() << r.err;
        EXPECT_FALSE(fs::exists(home.stateHome() / "tesk")) << c.args.back() << r.err;
    }

    // A regular file in the middle of the path makes creating the directory fail for root as well,
    // which a folder without write permission would not.
    writeFile(home.path() / "file", "not a folder");
    const EnvChanges blocked{{"XDG_DATA_HOME", (home.path() / "file" / "d").string()}};
    // "m1" is a well-formed name, so vm start passes the name check and stops at the directories,
    // with 1 and not the 64 of an unknown machine.
    const std::vector<std::string> needing[] = {{"info"}, {"vm", "list"}, {"vm", "start", "m1"}, {"server", "start"}};
    for (const auto& args : needing) {
        auto r = home.run(args, blocked);
        EXPECT_EQ(r.status, 1) << args.back() << r.err;
        EXPECT_EQ(r.out, "") << args.back();
        EXPECT_EQ(r.err.rfind("error creating data directories: ", 0), 0u) << args.back() << r.err;
        // Exactly one newline means that no usage text follows the error.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args.back() << r.err;
    }
}

// The status is left unchecked: no server runs here, and info then exits with 1 after printing its
// facts.
TEST(CLIEntry, InfoPrintsHostAndProgramFacts) {
    CLIHome home;
    auto r = home.run({"info"});
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(r.out);
    while (std::getline(in, line)) lines.push_back(line);
    // Four facts and the closing empty line make five; getline adds no further line for the final
    // newline. This is an ASSERT because the indexes below rely on the count.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // The first two values depend on the host, so only their labels are compared; the data
    // directory and version are known and compared whole.
    EXPECT_EQ(lines[0].rfind("Operating System: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Processor Info: ", 0), 0u);
    EXPECT_EQ(lines[2], "Data Directory: " + (home.dataHome() / "tesk").string());
    EXPECT_EQ(lines[3], "Version: 0.9.0-5e2b7a1c");
    EXPECT_EQ(lines[4], "");
}

}  // namespace
}  // namespace tesk::test
