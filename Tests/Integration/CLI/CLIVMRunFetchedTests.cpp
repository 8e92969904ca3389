// vm run from what is not on the machine yet, against the real server
// started with `server start` and real runners of the simulated machine: a
// remote image pulled from the real registry over https, and restore images,
// the latest one downloaded from a loopback web server. The server hands the
// machines to a user made for the test, as it must when run as root.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLITestSupport.hpp"
#include "Integration/CLI/CLIVMSupport.hpp"
#include "Support/RegistryHarness.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tesk::test {
namespace {

bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

uid_t uidOf(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Uid:", 0) == 0) return uid_t(std::stoul(line.substr(4)));
    return uid_t(-1);
}

bool runsAs(uid_t uid) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos && uidOf(pid_t(std::stol(name))) == uid)
            return true;
    }
    return false;
}

class CLIVMRunFetched : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the server hands machines to a user only when it runs as root";
        user = std::make_unique<TestUser>("teskfetch");
        ASSERT_TRUE(user->ok());
        // The machine user walks into the homes; the platform home is its
        // own (the runner writes more than the network state there).
        ::chmod(home.path().c_str(), 0755);
        ::chmod(home.dataHome().c_str(), 0755);
        writePlatformSettings(home, {{"guest", {{"tools", true}}}, {"leaseDelayMs", 100}});
        const fs::path platform = home.dataHome() / "tesk-platform";
        ASSERT_EQ(runProcess({"chown", "-R", user->name() + ":" + user->name(), platform.string()}, EnvChanges{}).status,
                  0);
    }

    void TearDown() override {
        if (!user) return;
        for (const auto& name : started) home.run({"vm", "stop", name});
        // Runners live in sessions of their own; one that a failed test
        // left behind goes too, so its user can go.
        for (pid_t pid : runners)
            if (uidOf(pid) == user->uid()) ::kill(pid, SIGKILL);
        if (serverStarted) {
            EXPECT_EQ(home.run({"server", "stop"}).status, 0);
        }
        // The user goes only once nothing runs as it (guests end with their runners).
        EXPECT_TRUE(eventually([&] { return !runsAs(user->uid()); }, 30s, 50ms));
    }

    // `server start` with the machine user set; with a certificate, in a
    // mount namespace of its own where that certificate is the system's
    // only trust anchor, as if its user had added it to the trust store.
    void startServer(EnvChanges extra, const std::optional<fs::path>& trusted = std::nullopt) {
        extra["TESK_ENGINE_VIRTUAL_MACHINE_USER"] = user->name();
        std::vector<std::string> argv;
        if (trusted) {
            argv = {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"", trusted->string()};
        }
        argv.insert(argv.end(), {appBundle().cli.string(), "server", "start"});
        ProcessOptions options = vms.options();
        for (auto& [k, v] : extra) options.env[k] = v;
        auto r = runProcess(argv, options);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        serverStarted = true;
        ASSERT_TRUE(eventually([&] { return home.run({"server", "status"}).status == 0; }, 20s, 50ms))
            << home.run({"server", "status"}).err;
    }

    // `vm run name args... -d`, as a user would start it, progress as plain lines.
    ChildProcess startRun(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> argv{appBundle().cli.string(), "vm", "run", name};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("-d");
        ProcessOptions options = vms.options();
        options.env["CI"] = "true";
        options.timeout = 120s;
        return ChildProcess(argv, options);
    }

    // A `vm run ... -d` to its end: every line before the last starts with
    // one of the allowed prefixes, the last one is only the runner's
    // process id. Returns the lines before the pid, and the pid (-1 when
    // the run failed).
    std::pair<std::vector<std::string>, pid_t> finishRun(ChildProcess& cli, const std::string& name,
                                                         const std::vector<std::string>& prefixes) {
        auto done = cli.wait(120s);
        if (!done) {
            ADD_FAILURE() << "vm run did not end: " << cli.stdoutText() << cli.stderrText();
            return {{}, -1};
        }
        EXPECT_EQ(done->status, 0) << done->out << done->err;
        EXPECT_EQ(done->err, "");
        auto shown = splitLines(done->out);
        if (shown.empty() || !allDigits(shown.back())) {
            ADD_FAILURE() << "no process id last: " << done->out << done->err;
            return {shown, -1};
        }
        started.push_back(name);
        const pid_t pid = pid_t(std::stol(shown.back()));
        runners.push_back(pid);
        shown.pop_back();
        for (const auto& line : shown) {
            bool known = false;
            for (const auto& prefix : prefixes) known = known || line.rfind(prefix, 0) == 0;
            EXPECT_TRUE(known) << line;
        }
        return {shown, pid};
    }

    std::pair<std::vector<std::string>, pid_t> runDetached(const std::string& name, const std::vector<std::string>& args,
                                                           const std::vector<std::string>& prefixes) {
        auto cli = startRun(name, args);
        return finishRun(cli, name, prefixes);
    }

    // The runner of the pid runs the machine as the machine user, and the
    // server's list shows it running, with the address its guest leased.
    void expectRunning(const std::string& name, pid_t pid) {
        const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_NE(cmdline.find("com.brenlow.tesk-engine.runvz"), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find(std::string(1, '\0') + name + '\0'), std::string::npos) << cmdline;
        EXPECT_EQ(uidOf(pid), user->uid());
        nlohmann::json listed;
        EXPECT_TRUE(eventually(
            [&] {
                auto r = home.run({"vm", "list", "-o", "json", name});
                if (r.status != 0) return false;
                listed = nlohmann::json::parse(r.out, nullptr, false);
                return listed.is_array() && listed.size() == 1 && listed[0].value("state", "") == "running" &&
                       !listed[0].value("ip", "").empty();
            },
            30s, 50ms))
            << listed.dump();
        auto table = splitLines(home.run({"vm", "list"}).out);
        bool row = false;
        for (const auto& line : table) row = row || (line.rfind(name + " ", 0) == 0 && line.find(" running") != std::string::npos);
        EXPECT_TRUE(row) << home.run({"vm", "list"}).out;
    }

    fs::path makeRestoreImage(const fs::path& path, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{(binaryDir() / "make-restore-image").string(), "--os-version", "14.1",
                                      "--install-time-ms", "200"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(path.string());
        fs::create_directories(path.parent_path());
        auto made = runProcess(argv, EnvChanges{});
        EXPECT_EQ(made.status, 0) << made.err;
        return path;
    }

    // The latest restore image (4 MB), served by a web server on loopback.
    std::unique_ptr<WebServer> serveLatest() {
        makeRestoreImage(home.path() / "www" / served, {"--size-mb", "4"});
        auto web = std::make_unique<WebServer>(home.path() / "www");
        EXPECT_TRUE(web->ready());
        return web;
    }
    fs::path downloaded() const { return home.dataHome() / "tesk" / "ipsw" / served; }

    const std::string served = "UniversalMac_14.1_23B74_Restore.ipsw";
    // A home outside printable ASCII: the server names the downloaded
    // restore image percent-encoded, the command must decode it.
    CLIHome home{"tesk-cli-ren\xC3\xA9"};
    VMHome vms{home};
    std::unique_ptr<TestUser> user;
    std::vector<std::string> started;
    std::vector<pid_t> runners;
    bool serverStarted = false;
};

const std::vector<std::string> installLines = {"Installation progress: ", "Installation succeeded."};

TEST_F(CLIVMRunFetched, RestoreImageFromAFileOrTheLatestDownloadedThenInstalledAndStarted) {
    auto web = serveLatest();
    makeRestoreImage(home.path() / "downloads" / "local.ipsw");
    startServer({{"TESK_ENGINE_RESTORE_IMAGE_URL", web->url(served)}});

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> firstLines;  // before the installation's
    };
    const std::vector<Case> cases = {
        {"from-file", {"--ipsw", "downloads/local.ipsw", "--disk-size", "2"}, {}},
        {"from-latest", {"--ipsw", "latest", "--disk-size", "2"}, {"Download progress: ", "Download finished."}},
        // Already downloaded: no second download, the same file installed.
        {"latest-again", {"--ipsw", "latest"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto allowed = c.firstLines;
        allowed.insert(allowed.end(), installLines.begin(), installLines.end());
        auto [shown, pid] = runDetached(c.name, c.args, allowed);
        ASSERT_GT(pid, 0);
        auto has = [&](const std::string& line) { return std::find(shown.begin(), shown.end(), line) != shown.end(); };
        if (!c.firstLines.empty()) {
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown[0].rfind(c.firstLines[0], 0), 0u) << shown[0];
            EXPECT_TRUE(has("Download progress: 100%"));
            EXPECT_TRUE(has("Download finished."));
        } else {
            EXPECT_FALSE(has("Download finished."));
        }
        // The installation runs to its end before the machine starts.
        ASSERT_GE(shown.size(), 2u);
        EXPECT_EQ(shown[shown.size() - 2], "Installation progress: 100%");
        EXPECT_EQ(shown[shown.size() - 1], "Installation succeeded.");
        expectRunning(c.name, pid);
        EXPECT_TRUE(fs::exists(vms.bundle(c.name) / "disk.img"));
    }
    EXPECT_EQ(readFile(downloaded()), readFile(home.path() / "www" / served));
    const std::string log = web->log();
    size_t gets = 0;
    for (size_t at = log.find("\"GET /" + served); at != std::string::npos; at = log.find("\"GET /" + served, at + 1))
        ++gets;
    EXPECT_EQ(gets, 1u) << log;
}

// SIGINT while the server downloads or installs: the stream's cancel line,
// status 0, no machine started; the server drops its half-made bundle.
TEST_F(CLIVMRunFetched, SignalMidDownloadOrInstallPrintsTheCancelLine) {
    auto web = serveLatest();
    makeRestoreImage(home.path() / "slow.ipsw", {"--install-time-ms", "120000"});
    FaultProxy proxy(web->hostPort());
    startServer({{"TESK_ENGINE_RESTORE_IMAGE_URL", proxy.url() + "/" + served}});
    proxy.setRules(nlohmann::json::array(
        {{{"method", "GET"}, {"path", served}, {"action", {{"stall_after", 1 << 20}, {"stall", 120}}}}}));

    auto stalled = [&] {
        for (const auto& request : proxy.requests())
            if (request["action"].contains("stall_after")) return true;
        return false;
    };
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--ipsw", "latest"}, "Download cancelled.\n"},
        {{"--ipsw", "slow.ipsw"}, "Installation cancelled.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto cli = startRun("held", c.args);
        if (c.args[1] == "latest") {
            ASSERT_TRUE(eventually(stalled, 60s, 20ms)) << cli.stdoutText() << cli.stderrText();
        } else {
            ASSERT_TRUE(cli.waitForStdout("Installation progress: ", 60s)) << cli.stdoutText() << cli.stderrText();
        }
        cli.signal(SIGINT);
        auto done = cli.wait(30s);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, 0) << done->err;
        EXPECT_EQ(done->err, "");
        ASSERT_GE(done->out.size(), c.line.size()) << done->out;
        EXPECT_EQ(done->out.substr(done->out.size() - c.line.size()), c.line) << done->out;
        EXPECT_TRUE(eventually([&] { return vms.machines().empty(); }, 30s, 20ms)) << vms.machines().size();
        EXPECT_EQ(home.run({"vm", "list", "-o", "json"}).out, "[]\n");
    }
    EXPECT_FALSE(fs::exists(downloaded()));
}

// A second run of the name passes its own check while its download is held;
// meanwhile the first one installs and starts. The server refuses the
// second's Install, and the first machine stays whole and running.
TEST_F(CLIVMRunFetched, ANameTakenDuringTheDownloadKeepsTheOtherRunsMachine) {
    auto web = serveLatest();
    makeRestoreImage(home.path() / "local.ipsw");
    FaultProxy proxy(web->hostPort());
    startServer({{"TESK_ENGINE_RESTORE_IMAGE_URL", proxy.url() + "/" + served}});
    const fs::path release = home.path() / "release";
    proxy.setRules(nlohmann::json::array({{{"method", "GET"}, {"path", served}, {"action", {{"hold_until", release}}}}}));

    auto later = startRun("same", {"--ipsw", "latest"});
    ASSERT_TRUE(eventually([&] { return !proxy.requests().empty(); }, 60s, 20ms))
        << later.stdoutText() << later.stderrText();
    auto [shown, pid] = runDetached("same", {"--ipsw", "local.ipsw"}, installLines);
    ASSERT_GT(pid, 0);
    expectRunning("same", pid);

    writeFile(release, "");
    auto done = later.wait(120s);
    ASSERT_TRUE(done) << later.stdoutText();
    EXPECT_EQ(done->status, 1) << done->out;
    EXPECT_NE(done->err.find("VM already exists with name same"), std::string::npos) << done->err;
    EXPECT_NE(done->out.find("Download finished."), std::string::npos) << done->out;
    for (const char* file : {"config.json", "disk.img", "disk-aux.img"})
        EXPECT_TRUE(fs::exists(vms.bundle("same") / file)) << file;
    expectRunning("same", pid);
}

// Two runs from the latest restore image at once: both downloads are under
// way before either ends; one puts the file in place, the other finds it
// there, and both machines are installed from it and started.
TEST_F(CLIVMRunFetched, TwoRunsDownloadingTheLatestAtOnceBothInstallFromIt) {
    auto web = serveLatest();
    FaultProxy proxy(web->hostPort());
    startServer({{"TESK_ENGINE_RESTORE_IMAGE_URL", proxy.url() + "/" + served}});
    const fs::path release = home.path() / "release";
    proxy.setRules(nlohmann::json::array({{{"method", "GET"}, {"path", served}, {"action", {{"hold_until", release}}}}}));

    auto first = startRun("first", {"--ipsw", "latest"});
    auto second = startRun("second", {"--ipsw", "latest"});
    ASSERT_TRUE(eventually([&] { return proxy.requests().size() == 2; }, 60s, 20ms)) << proxy.requests().size();
    writeFile(release, "");
    const std::vector<std::string> allowed = {"Download progress: ", "Download finished.", "Installation progress: ",
                                              "Installation succeeded."};
    const pid_t firstPid = finishRun(first, "first", allowed).second;
    const pid_t secondPid = finishRun(second, "second", allowed).second;
    ASSERT_GT(firstPid, 0);
    ASSERT_GT(secondPid, 0);
    expectRunning("first", firstPid);
    expectRunning("second", secondPid);
    EXPECT_EQ(readFile(downloaded()), readFile(home.path() / "www" / served));
}

// A registry with the image pushed to it, reached over https through the
// fault proxy, whose certificate the server trusts.
class CLIVMRunPulled : public CLIVMRunFetched {
protected:
    void SetUp() override {
        CLIVMRunFetched::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (runProcess({"unshare", "--mount", "--", "true"}, EnvChanges{}).status != 0)
            GTEST_SKIP() << "no mount namespaces here to trust the registry's certificate in";
        registry = std::make_unique<RegistryHarness>();
        proxy = std::make_unique<FaultProxy>(registry->hostPort(), true);
        startServer({}, proxy->certificate());
        // An installed machine saved as an image and pushed, then gone here.
        const fs::path ipsw = makeRestoreImage(home.path() / "seed.ipsw");
        ASSERT_EQ(home.run({"vm", "update-configuration", "--name", "seed", "--disk-size-gb", "1"}).status, 0);
        auto installed = home.run({"vm", "install", "--name", "seed", "--restore-image", ipsw.string()});
        ASSERT_EQ(installed.status, 0) << installed.err;
        auto saved = home.run({"vm", "save", "seed", "base"});
        ASSERT_EQ(saved.status, 0) << saved.err;
        auto pushed = home.run({"image", "push", "--insecure", "base", registry->hostPort() + "/tesk/base:v1"});
        ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
        ASSERT_EQ(home.run({"vm", "delete", "seed"}).status, 0);
        ASSERT_EQ(home.run({"image", "delete", "base"}).status, 0);
        remote = proxy->hostPort() + "/tesk/base:v1";
    }

    std::unique_ptr<RegistryHarness> registry;
    std::unique_ptr<FaultProxy> proxy;
    std::string remote;
};

TEST_F(CLIVMRunPulled, ARemoteImageIsPulledIntoTheStoreThenItsMachineStarts) {
    auto [shown, pid] =
        runDetached("pulled", {"--image", remote, "--cpu", "3"}, {"Image pull progress: ", "Image pull succeeded."});
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Image pull succeeded.");
    expectRunning("pulled", pid);
    EXPECT_EQ(vms.config("pulled")["cpu"], 3);
    EXPECT_TRUE(fs::exists(vms.bundle("pulled") / "disk.img"));
    auto images = nlohmann::json::parse(home.run({"image", "list", "-o", "json"}).out);
    ASSERT_EQ(images.size(), 1u) << images.dump();
    EXPECT_EQ(images[0]["image"], proxy->hostPort() + "/tesk/base");
    EXPECT_EQ(images[0]["tag"], "v1");
    bool blobs = false;
    for (const auto& request : proxy->requests())
        blobs = blobs || request["path"].get<std::string>().find("/blobs/") != std::string::npos;
    EXPECT_TRUE(blobs);

    auto stopped = home.run({"vm", "stop", "pulled"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(eventually(
        [&] {
            auto listed = nlohmann::json::parse(home.run({"vm", "list", "-o", "json", "pulled"}).out, nullptr, false);
            return listed.is_array() && listed.size() == 1 && listed[0].value("state", "") == "stopped";
        },
        30s, 50ms));

    // Failed pulls make nothing: a tag the registry lacks, and the same
    // registry behind a certificate nobody trusts.
    FaultProxy untrusted(registry->hostPort(), true);
    for (const std::string& reference : {proxy->hostPort() + "/tesk/base:v9", untrusted.hostPort() + "/tesk/base:v1"}) {
        auto failed = home.run({"vm", "run", "lacking", "--image", reference, "-d"});
        EXPECT_EQ(failed.status, 1) << reference;
        EXPECT_EQ(failed.err.rfind("Error: ", 0), 0u) << failed.err;
        EXPECT_FALSE(fs::exists(vms.bundle("lacking")));
        EXPECT_EQ(nlohmann::json::parse(home.run({"image", "list", "-o", "json"}).out).size(), 1u);
    }
    EXPECT_TRUE(untrusted.requests().empty());

    // Stored now: a second machine comes from the store, nothing pulled.
    proxy->clearRequests();
    const pid_t second = runDetached("again", {"--image", remote}, {}).second;
    ASSERT_GT(second, 0);
    expectRunning("again", second);
    EXPECT_TRUE(proxy->requests().empty());
}

TEST_F(CLIVMRunPulled, SignalMidPullPrintsTheCancelLineAndLeavesNoMachine) {
    proxy->setRules(nlohmann::json::array(
        {{{"method", "GET"}, {"path", "/blobs/"}, {"action", {{"stall_after", 0}, {"stall", 60}}}}}));
    auto cli = startRun("held", {"--image", remote});
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& request : proxy->requests())
                if (request["action"].contains("stall_after")) return true;
            return false;
        },
        60s, 20ms))
        << cli.stdoutText() << cli.stderrText();
    cli.signal(SIGINT);
    auto done = cli.wait(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0) << done->err;
    EXPECT_EQ(done->err, "");
    const std::string line = "Image pull cancelled.\n";
    ASSERT_GE(done->out.size(), line.size()) << done->out;
    EXPECT_EQ(done->out.substr(done->out.size() - line.size()), line) << done->out;
    EXPECT_TRUE(vms.machines().empty());
    // The server lives on and has no machine of that name.
    auto listed = home.run({"vm", "list", "-o", "json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "[]\n");

    // The cut pull leaves nothing in the way of the next one.
    proxy->clearRules();
    const pid_t pid = runDetached("held", {"--image", remote}, {"Image pull progress: ", "Image pull succeeded."}).second;
    ASSERT_GT(pid, 0);
    expectRunning("held", pid);
}

// A run that found the remote image missing, whose pull starts only after
// another run has pulled it: the server finds the image up to date, and the
// machine is made from the stored image.
TEST_F(CLIVMRunPulled, APullThatFindsTheImageStoredMeanwhileGoesOn) {
    const fs::path release = home.path() / "release";
    proxy->setRules(nlohmann::json::array(
        {{{"method", "GET"}, {"path", "^/v2/$"}, {"times", 1}, {"action", {{"hold_until", release}}}}}));
    auto later = startRun("later", {"--image", remote});
    ASSERT_TRUE(eventually([&] { return !proxy->requests().empty(); }, 60s, 20ms))
        << later.stdoutText() << later.stderrText();
    const pid_t earlier =
        runDetached("earlier", {"--image", remote}, {"Image pull progress: ", "Image pull succeeded."}).second;
    ASSERT_GT(earlier, 0);

    writeFile(release, "");
    auto [shown, pid] = finishRun(later, "later", {});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(shown.empty());
    expectRunning("later", pid);
    expectRunning("earlier", earlier);
}

}  // namespace
}  // namespace tesk::test
