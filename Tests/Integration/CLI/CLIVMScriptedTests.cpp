// vm run against a scripted engine server, for the streams the real server
// cannot give at will: a stream that stalls until it is interrupted, a
// restore-image answer with or without its trailer, refusals of Install.

#include <signal.h>

#include "Integration/CLI/CLIVMSupport.hpp"
#include "Integration/CLI/FakeEngine.hpp"
#include "api.pb.h"

namespace fs = std::filesystem;

namespace tesk::test {
namespace {

// Serialises a single Install message and hex-encodes it, as the scripted steps below take their
// responses. The fraction runs from 0 to 1, so 0.305 is what the command shows as 30%.
std::string installProgress(double fraction) {
    VirtualMachineInstallResponse m;
    m.set_fractioncompleted(fraction);
    return hex(m.SerializeAsString());
}

// Builds a step that gives its responses and then leaves the call open, so the command is certain
// to be still reading the stream when a test interrupts it.
Step stalled(std::vector<std::string> responses) {
    Step step(std::move(responses), true);
    step.stall = true;
    return step;
}

class CLIVMScripted : public ::testing::Test {
protected:
    // Returns the command while it is still running, so a test can wait for a line of its output,
    // change the disk or send a signal before collecting the result. The args begin with the
    // machine name.
    ChildProcess runCLI(const std::vector<std::string>& args) {
        std::vector<std::string> argv{appBundle().cli.string(), "vm", "run"};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess(argv, vms.options());
    }

    // Declared before vms, which is constructed from it; members are initialised in this order.
    CLIHome home;
    VMHome vms{home};
};

// SIGINT while a stream is read prints that stream's cancellation line, ends
// the call and exits 0 without removing anything.
TEST_F(CLIVMScripted, SignalDuringAStreamPrintsItsCancelLineAndExitsZero) {
    writeFile(home.path() / "restore.ipsw", "x");
    struct Case {
        std::vector<std::string> args;
        std::string path;
        std::string response;
        std::string seen;
        std::string line;
        int signal;
    };
    // The rows cover the three streams and both signals. Expected percentages follow from the
    // messages: 1 of 2 is 50%, 1 of 4 is 25%, and 0.305 is shown as 30%.
    const std::vector<Case> cases = {
        {{"demo", "--image", "registry.example.com/tesk/base:latest", "-d"}, "/ImageService/Pull",
         progress<ImagePullResponse>(1, 2), "Image pull progress: 50%", "Image pull cancelled.\n", SIGINT},
        {{"demo", "--ipsw", "latest"}, "/ImageService/DownloadLatestIPSW",
         progress<ImageDownloadLatestIPSWResponse>(1, 4), "Download progress: 25%", "Download cancelled.\n", SIGTERM},
        {{"demo", "--ipsw", "restore.ipsw"}, "/VirtualMachineService/Install", installProgress(0.305),
         "Installation progress: 30%", "Installation cancelled.\n", SIGINT},
    };
    for (const auto& c : cases) {
        FakeEngine engine(home, {{c.path, stalled({c.response})}});
        auto cli = runCLI(c.args);
        // The progress line proves that the command is inside the stream. A signal sent earlier
        // could hit it before the call began, where no cancellation line is due.
        ASSERT_TRUE(cli.waitForStdout(c.seen, std::chrono::seconds(30))) << cli.stdoutText() << cli.stderrText();
        // What the server would have made by now stays.
        fs::create_directories(vms.bundle("demo"));
        cli.signal(c.signal);
        auto done = cli.wait(std::chrono::seconds(30));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, 0) << done->err;
        EXPECT_EQ(done->err, "");
        const std::string& out = done->out;
        // Keeps the subtraction below from wrapping when the output is shorter than the expected
        // line.
        ASSERT_GE(out.size(), c.line.size());
        EXPECT_EQ(out.substr(out.size() - c.line.size()), c.line) << out;
        EXPECT_TRUE(fs::exists(vms.bundle("demo")));
        // A cancelled pull must not go on to its next step, which would be Create.
        EXPECT_TRUE(engine.requests("/VirtualMachineService/Create").empty());
        // All rows use the name demo, so a bundle left here would be in the way of the next row's
        // run.
        fs::remove_all(vms.bundle("demo"));
    }
}

// The path to install from travels in the trailer of the download call, not in its messages. The
// rows vary the call's status and whether the trailer is there, then look at what reached Install.
TEST_F(CLIVMScripted, LatestRestoreImageComesFromTheTrailer) {
    const std::string served = (home.path() / "served.ipsw").string();
    struct Case {
        // A gRPC status: 0 is OK, 6 is ALREADY_EXISTS and 13 is INTERNAL.
        int code;  // of the download
        std::map<std::string, std::string> trailers;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {0, {{"downloaded-ipsw-path", served}}, 0, ""},
        // Already on disk: still installs from the path the trailer names.
        {6, {{"downloaded-ipsw-path", served}}, 0, ""},
        {0, {}, 1, "Error: Missing key in gRPC response trailer for IPSW path\n"},
        {13, {{"downloaded-ipsw-path", served}}, 1, "Error: INTERNAL: no space\n"},
    };
    for (const auto& c : cases) {
        // Code 6 carries the "no space" text too, yet its row expects an empty stderr: the command
        // takes that status as success and drops the details.
        Step download({progress<ImageDownloadLatestIPSWResponse>(2, 2)}, true, c.code, c.code ? "no space" : "");
        download.trailers = c.trailers;
        // Install and Start are scripted for the failing rows as well, so a command that wrongly
        // went on would leave a recorded Install request.
        FakeEngine engine(home, {{"/ImageService/DownloadLatestIPSW", download},
                                 {"/VirtualMachineService/Install", Step({installProgress(1)}, true)},
                                 {"/VirtualMachineService/Start", Step()}});
        auto r = home.run({"vm", "run", "demo", "--ipsw", "latest", "--disk-size", "90", "-d"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        auto installs = engine.requests("/VirtualMachineService/Install");
        if (c.status != 0) {
            EXPECT_TRUE(installs.empty());
            continue;
        }
        ASSERT_EQ(installs.size(), 1u);
        VirtualMachineInstallRequest request;
        ASSERT_TRUE(request.ParseFromString(installs[0]));
        EXPECT_EQ(request.ipsw(), served);
        // The --disk-size value reaches the request unchanged.
        EXPECT_EQ(request.disk_size(), 90);
        EXPECT_NE(r.out.find("Installation succeeded.\n"), std::string::npos) << r.out;
        // The last line is the runner's process id, here the scripted 0.
        EXPECT_EQ(r.out.substr(r.out.size() - 2), "0\n");
    }
}

// After a failed Install the command clears the bundle away, unless the failure says that the name
// belongs to another machine. Both rows plant the same bundle; just the status and details decide
// whether it stays.
TEST_F(CLIVMScripted, InstallFailureRemovesTheBundleButNotAnotherMachines) {
    writeFile(home.path() / "restore.ipsw", "x");
    struct Case {
        int code;
        std::string details;
        bool stays;
    };
    const std::vector<Case> cases = {
        {13, "installation failed", false},
        {3, "VM already exists with name demo", true},
    };
    for (const auto& c : cases) {
        const auto release = home.path() / "release";
        // The previous row left this file behind. With it still there, the step would fail at once
        // instead of waiting for the bundle to be planted.
        fs::remove(release);
        Step install({installProgress(0.5)}, true, c.code, c.details);
        install.release = release.string();
        FakeEngine engine(home, {{"/VirtualMachineService/Install", install}});
        auto cli = runCLI({"demo", "--ipsw", "restore.ipsw", "-d"});
        // The command is now past its own checks and waits in the stream, so the bundle planted
        // next cannot change how it started.
        ASSERT_TRUE(cli.waitForStdout("Installation progress: 50%", std::chrono::seconds(30))) << cli.stderrText();
        // The bundle as the server, or another run meanwhile, made it.
        fs::create_directories(vms.bundle("demo"));
        writeFile(vms.bundle("demo") / "config.json", "{}");
        // Lets the held step end with its error, now that the bundle is in place.
        writeFile(release, "");
        auto done = cli.wait(std::chrono::seconds(30));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, 1);
        EXPECT_NE(done->err.find(c.details), std::string::npos) << done->err;
        EXPECT_EQ(fs::exists(vms.bundle("demo") / "config.json"), c.stays) << c.details;
        fs::remove_all(vms.bundle("demo"));
    }
}

}  // namespace
}  // namespace tesk::test
