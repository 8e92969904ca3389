// vm install inside the command-line process on the simulated platform:
// progress records into install-out, the refusals, and what a failed
// installation leaves of the bundle.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLIVMSupport.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace fs = std::filesystem;

namespace tesk::test {
namespace {

// A restore image of the simulated platform.
void writeRestoreImage(const fs::path& path, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json facts = {{"osVersion", "14.1"}, {"hardwareModelRevision", 2}, {"installTimeMs", 300}};
    // Keys in extra replace the defaults of the same name and add the others: {"installTimeMs",
    // 60000} takes the place of 300, while {"failAtFraction", 0.5} comes on top of the three
    // facts.
    facts.update(extra);
    writeFile(path, "TESK-RESTORE-IMAGE 1\n" + facts.dump() + "\n");
}

// Concatenated JSON objects, as the FIFO delivers them.
std::vector<nlohmann::json> records(const std::string& text) {
    // Cuts at the next closing brace, so this holds for flat records alone: a nested object or a
    // brace inside a string would be cut short and make parse throw. In {"value":0}{"value":50}
    // the first cut ends at index 10 and the second starts at 11.
    std::vector<nlohmann::json> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('}', start);
        // A tail without a closing brace is dropped rather than parsed.
        if (end == std::string::npos) break;
        out.push_back(nlohmann::json::parse(text.substr(start, end - start + 1)));
        start = end + 1;
    }
    return out;
}

// Gives the tests a machine m1 that has a configuration and an identity but no disks, plus a
// restore image that installs without failing. Three CPUs differ from the default of two, so a
// test can tell a kept value from a reset one.
class CLIVMInstall : public ::testing::Test {
protected:
    void SetUp() override {
        image = home.path() / "restore.ipsw";
        writeRestoreImage(image);
        vms.makeMachine("m1", {"--cpu-count", "3", "--disk-size-gb", "2"});
        // With both disks gone, a disk.img found later was made by the command under test.
        fs::remove(vms.bundle("m1") / "disk.img");
        fs::remove(vms.bundle("m1") / "disk-aux.img");
    }

    // Runs the command to its end and returns its result; a test that must act during the
    // installation starts a ChildProcess instead.
    ProcessResult install(std::vector<std::string> args, EnvChanges env = {}) {
        std::vector<std::string> argv{"vm", "install", "--name", "m1"};
        argv.insert(argv.end(), args.begin(), args.end());
        return home.run(argv, std::move(env));
    }

    // The order of these members matters: vms is built from home, so home has to be declared
    // first.
    CLIHome home;
    VMHome vms{home};
    fs::path image;
};

TEST_F(CLIVMInstall, InstallsAndReportsGrowingPercentagesIntoTheFIFO) {
    const auto fifo = vms.bundle("m1") / "install-out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The test holds both ends: the pipe keeps every record until read.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Read before the installation, because a successful one replaces the identity and the test
    // compares the two below.
    const auto identity = readFile(vms.bundle("m1") / "metadata.json");
    auto r = install({"--restore-image", image.string()}, {{"TESK_ENGINE_HELPER", ""}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // One read of up to 65536 bytes is enough, since the command has ended and its records wait in
    // the pipe. The descriptor does not block, so an empty pipe gives -1 and fails the check on n
    // instead of hanging the test.
    std::string text(1 << 16, '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    ASSERT_GT(n, 0);
    text.resize(static_cast<size_t>(n));
    auto seen = records(text);
    // The first record must say 0 and the last 100, which takes at least two.
    ASSERT_GE(seen.size(), 2u) << text;
    // Values may repeat but not fall: 0, 40, 40, 100 passes, while 0, 40, 30 fails at 30 because
    // last is 40 by then.
    uint64_t last = 0;
    for (const auto& record : seen) {
        EXPECT_EQ(record["type"], "Installing");
        uint64_t value = record["value"];
        EXPECT_GE(value, last) << text;
        EXPECT_LE(value, 100u);
        last = value;
    }
    EXPECT_EQ(seen.front()["value"], 0);
    EXPECT_EQ(last, 100u);

    auto config = vms.config("m1");
    EXPECT_EQ(config["installed"], true);
    EXPECT_EQ(config["cpu"], 3);
    EXPECT_NE(readFile(vms.bundle("m1") / "metadata.json"), identity);
    // 2 << 30 is 2147483648 bytes, the 2 GB that SetUp asked for.
    EXPECT_EQ(fs::file_size(vms.bundle("m1") / "disk.img"), 2ull << 30);

    // Installed: refused without -f, nothing changes.
    auto again = install({"--restore-image", image.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Error: VM has already been installed.\n");
    // The whole configuration is compared, so a refusal that rewrote any stored key would show.
    EXPECT_EQ(vms.config("m1"), config);
}

TEST_F(CLIVMInstall, RefusalsAndProgressOutsideHelperMode) {
    // An empty path names no restore image either.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--restore-image", ""}}) {
        auto none = install(args);
        EXPECT_EQ(none.status, 1);
        EXPECT_EQ(none.err, "Error: Missing required restore image\n");
        EXPECT_FALSE(fs::exists(vms.bundle("m1") / "disk.img"));
    }
    EXPECT_EQ(home.run({"vm", "install", "--name", "nope", "--restore-image", image.string()}).status, 1);
    // No restore image is named here either, which alone would end with status 1. Status 64 shows
    // that the malformed address is reported ahead of it.
    EXPECT_EQ(install({"--mac-address", "aa"}).status, 64);

    // A regular install-out stays empty outside helper mode.
    writeFile(vms.bundle("m1") / "install-out", "");
    auto quiet = install({"--restore-image", image.string(), "-i"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(readFile(vms.bundle("m1") / "install-out"), "");
}

TEST_F(CLIVMInstall, ProgressThatCannotBeWrittenIsReportedAndTheInstallationGoesOn) {
    // Lies outside the bundle and serves as the target of the link in the first case; its text
    // tells afterwards whether the command wrote through the link.
    const auto target = home.path() / "elsewhere";
    writeFile(target, "untouched");
    const auto progress = vms.bundle("m1") / "install-out";
    // Declared outside the cases so that the FIFO stays open while the command runs. Once the last
    // descriptor of a pipe closes, its contents are lost, and the pipe would no longer be full.
    FileDescriptor held;
    struct Case {
        const char* name;
        // Puts install-out in place for the case. It returns void because the ASSERT macros need
        // that, and a failed one leaves the lambda, not the test.
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"a link, never followed", [&] { fs::create_symlink(target, progress); }},
        {"a FIFO nobody empties",
         [&] {
             ASSERT_EQ(::mkfifo(progress.c_str(), 0600), 0);
             // Opening for both reading and writing does not wait for another process, and
             // O_NONBLOCK lets the filling loop below end with an error instead of blocking for
             // good.
             held = FileDescriptor(::open(progress.c_str(), O_RDWR | O_NONBLOCK));
             ASSERT_TRUE(held);
             // With the usual Linux pipe of 64 KiB, 16 blocks of 4096 bytes fill it and the 17th
             // write returns -1.
             const std::string block(4096, 'x');
             while (::write(held.get(), block.data(), block.size()) > 0) {
             }
             // EAGAIN means the pipe is full; any other error would have ended the loop too,
             // without having set up the case.
             ASSERT_EQ(errno, EAGAIN);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link itself, not the file it points to, and does nothing in the first round,
        // where there is no install-out yet.
        fs::remove(progress);
        c.arrange();
        // The second round needs -f, as the first one has left the machine installed.
        auto r = install({"--restore-image", image.string(), "-f"}, {{"TESK_ENGINE_HELPER", "1"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Error writing install progress: "), std::string::npos) << r.out;
        EXPECT_EQ(readFile(target), "untouched");
        EXPECT_EQ(vms.config("m1")["installed"], true);
    }
}

TEST_F(CLIVMInstall, AFailedForcedInstallBringsBackTheBundleAsItWas) {
    ASSERT_EQ(install({"--restore-image", image.string()}).status, 0);
    // Short texts in place of the real disks make it plain later whether the old files or newly
    // made ones are in the bundle.
    writeFile(vms.bundle("m1") / "disk.img", "OLD DISK");
    writeFile(vms.bundle("m1") / "disk-aux.img", "OLD AUX");
    writeFile(vms.bundle("m1") / "data.aimg", "EXTRA");
    const auto metadata = readFile(vms.bundle("m1") / "metadata.json");
    auto before = vms.config("m1");

    auto failing = home.path() / "failing.ipsw";
    // Stops the installation at one half, after it has begun, which is where the 50% in the
    // expected message comes from.
    writeRestoreImage(failing, {{"failAtFraction", 0.5}});
    auto r = install({"--restore-image", failing.string(), "-f", "--cpu-count", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: The installation failed at 50%.\n"), std::string::npos) << r.err;
    // The starting configuration: the stored one with the options applied.
    auto after = vms.config("m1");
    // The failed run still leaves its own options in the configuration: cpu goes from 3 to 4 and
    // restoreImage names the failing image. Everything else, installed included, must equal what
    // was stored before.
    before["cpu"] = 4;
    before["restoreImage"] = failing.string();
    EXPECT_EQ(after, before);
    EXPECT_EQ(readFile(vms.bundle("m1") / "metadata.json"), metadata);
    EXPECT_EQ(readFile(vms.bundle("m1") / "disk.img"), "OLD DISK");
    EXPECT_EQ(readFile(vms.bundle("m1") / "disk-aux.img"), "OLD AUX");
    EXPECT_EQ(readFile(vms.bundle("m1") / "data.aimg"), "EXTRA");
    // The old disks are set aside under names ending in .previous, and none of these may remain
    // once they are back.
    for (const auto& entry : fs::directory_iterator(vms.bundle("m1")))
        EXPECT_EQ(entry.path().filename().string().find(".previous"), std::string::npos) << entry.path();
}

TEST_F(CLIVMInstall, AnInterruptedForcedInstallBringsBackTheBundleAsItWas) {
    ASSERT_EQ(install({"--restore-image", image.string()}).status, 0);
    auto slow = home.path() / "slow.ipsw";
    // A minute of installation leaves ample time for the signal to land in the middle of it.
    writeRestoreImage(slow, {{"installTimeMs", 60000}});
    auto failing = home.path() / "failing.ipsw";
    writeRestoreImage(failing, {{"failAtFraction", 0.5}});
    // SIGINT and SIGTERM restore the bundle before the command ends by the
    // signal; after SIGKILL nothing runs, and the next installation puts
    // back what the killed one set aside, identity included.
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        writeFile(vms.bundle("m1") / "disk.img", "OLD DISK");
        writeFile(vms.bundle("m1") / "disk-aux.img", "OLD AUX");
        const auto metadata = readFile(vms.bundle("m1") / "metadata.json");
        // As after a failed installation, the configuration keeps the options of the interrupted
        // command while the disks and the identity go back.
        auto expected = vms.config("m1");
        expected["cpu"] = 4;
        expected["restoreImage"] = slow.string();

        const auto fifo = vms.bundle("m1") / "install-out";
        // A new FIFO for each signal, so that a record left from the round before cannot wake the
        // poll too early.
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        FileDescriptor progress(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
        ASSERT_TRUE(progress);
        auto options = vms.options();
        options.env["TESK_ENGINE_HELPER"] = "1";
        ChildProcess cli({appBundle().cli.string(), "vm", "install", "--name", "m1", "--restore-image", slow.string(),
                          "-f", "--cpu-count", "4"},
                         options);
        // The signal comes once the installation is under way.
        pollfd ready{progress.get(), POLLIN, 0};
        // Returns 1 as soon as a first progress record can be read and 0 after 30 seconds without
        // one. The record itself is left unread.
        ASSERT_EQ(::poll(&ready, 1, 30000), 1) << cli.stderrText();
        ASSERT_TRUE(cli.signal(sig));
        // Shorter than the 60 seconds of the installation, so a command that ignored the signal
        // would fail here instead of running to its end.
        auto done = cli.wait(std::chrono::seconds(30));
        ASSERT_TRUE(done);
        // Ended by the signal itself (a shell shows 128 + the signal).
        EXPECT_EQ(done->termSignal, sig) << done->status << " " << done->err;
        EXPECT_EQ(done->err, "");
        if (sig == SIGKILL) {
            // The killed run had already replaced the identity, so there is something for the next
            // installation to put back.
            EXPECT_NE(readFile(vms.bundle("m1") / "metadata.json"), metadata);
            // This one fails on purpose. A successful installation would write disks and an
            // identity of its own and hide whether the old ones had been recovered first.
            auto next = install({"--restore-image", failing.string(), "-f", "--cpu-count", "4"});
            EXPECT_EQ(next.status, 1) << next.err;
        } else {
            // Not checked after SIGKILL, where the following installation has since stored
            // failing.ipsw as the restore image.
            EXPECT_EQ(vms.config("m1"), expected);
        }
        EXPECT_EQ(readFile(vms.bundle("m1") / "disk.img"), "OLD DISK");
        EXPECT_EQ(readFile(vms.bundle("m1") / "disk-aux.img"), "OLD AUX");
        EXPECT_EQ(readFile(vms.bundle("m1") / "metadata.json"), metadata);
        for (const auto& entry : fs::directory_iterator(vms.bundle("m1")))
            EXPECT_EQ(entry.path().filename().string().find(".previous"), std::string::npos) << entry.path();
    }
}

// An installation stores what the command names and marks the machine
// installed; every other stored value stays, the console and the options
// that have no effect here included.
TEST_F(CLIVMInstall, SettingsNotNamedStayAsStored) {
    const auto share = home.path() / "share";
    fs::create_directories(share);
    auto quick = home.path() / "quick.ipsw";
    // Twenty milliseconds instead of 300, since the installation runs once for every case below.
    writeRestoreImage(quick, {{"installTimeMs", 20}});
    // These values differ from the defaults, such as 1280 by 800 against 1920 by 1080 and 6144 MB
    // against 4096, so a setting that fell back to its default would be noticed.
    auto made = home.run({"vm", "update-configuration", "--name", "m1", "--memory-size-mb", "6144", "--display-width",
                          "1280", "--display-height", "800", "--display-dpi", "144", "--enable-dynamic-resolution",
                          "--mac-address", "02:11:22:33:44:55", "--vm-metadata", "eyJhIjoxfQ=="});
    ASSERT_EQ(made.status, 0) << made.err;
    auto stored = vms.config("m1");
    // Written into the JSON by hand, as update-configuration has no option for mounts.
    stored["mounts"] = nlohmann::json::array({{{"src", share.string()}, {"dest", "/mnt/share"}}});
    // The cases set cpu to 4 and installed to true; these checks make sure that both are real
    // changes.
    ASSERT_EQ(stored["cpu"], 3);
    ASSERT_EQ(stored["installed"], false);

    struct Case {
        std::vector<std::string> args;
        nlohmann::json changed;  // the stored keys the command sets besides the installation's own
    };
    // A width named without a resolution flag also switches dynamicResolution off, which the
    // stored configuration has on.
    std::vector<Case> cases = {
        {{"--cpu-count", "4"}, {{"cpu", 4}}},
        {{"--display-width", "1024"}, {{"displayWidth", 1024}, {"dynamicResolution", false}}},
        {{"--mac-address", "02:aa:bb:cc:dd:ee"}, {{"macAddress", "02:aa:bb:cc:dd:ee"}}},
    };
    for (const auto& args : optionsThatStoreNothing()) cases.push_back({args, nlohmann::json::object()});
    for (const auto& c : cases) {
        SCOPED_TRACE(shownCommand("install", c.args));
        // Puts the machine back to not installed. Without this, the second case would be refused,
        // as the command runs without -f.
        writeFile(vms.bundle("m1") / "config.json", stored.dump());
        std::vector<std::string> args{"--restore-image", quick.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = install(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto expected = stored;
        expected["installed"] = true;
        expected["restoreImage"] = quick.string();
        expected.update(c.changed);
        EXPECT_EQ(vms.config("m1"), expected);
    }
}

TEST_F(CLIVMInstall, DisksSetAsideByARunThatNeverEndedArePutBackFirst) {
    ASSERT_EQ(install({"--restore-image", image.string()}).status, 0);
    // What a run killed mid-way leaves: the old disks aside, new ones in place.
    writeFile(vms.bundle("m1") / ".disk.img.previous", "OLD DISK");
    writeFile(vms.bundle("m1") / ".disk-aux.img.previous", "OLD AUX");
    writeFile(vms.bundle("m1") / "disk.img", "HALF INSTALLED");
    writeFile(vms.bundle("m1") / "disk-aux.img", "HALF AUX");
    // The installation has to fail for the recovered disks to be seen: it first puts the old ones
    // back over the half-made ones, then sets them aside again for its own run and restores them
    // at the failure.
    auto failing = home.path() / "failing.ipsw";
    writeRestoreImage(failing, {{"failAtFraction", 0.5}});
    auto r = install({"--restore-image", failing.string(), "-f"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(readFile(vms.bundle("m1") / "disk.img"), "OLD DISK");
    EXPECT_EQ(readFile(vms.bundle("m1") / "disk-aux.img"), "OLD AUX");
    EXPECT_FALSE(fs::exists(vms.bundle("m1") / ".disk.img.previous"));
    EXPECT_FALSE(fs::exists(vms.bundle("m1") / ".disk-aux.img.previous"));
}

}  // namespace
}  // namespace tesk::test
