// The vm commands against a real server whose data home is a small tmpfs
// that is full: a record that no longer fits fails with the disk's own
// error and leaves the machine as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLITestSupport.hpp"

namespace fs = std::filesystem;

namespace tesk::test {
namespace {

using namespace std::chrono_literals;

// A mount namespace of its own with a tmpfs over the data home; the server
// and the commands run inside it, the test sees its files through the
// holder's root.
class FullDataHome : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to mount a tmpfs";
        }
        if (runProcess({"unshare", "--mount", "--", "true"}, EnvChanges{}).status != 0) {
            GTEST_SKIP() << "no mount namespaces here to mount the tmpfs in";
        }
        fs::create_directories(home.dataHome());
        holder = std::make_unique<ChildProcess>(std::vector<std::string>{
            "unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "mount -t tmpfs -o size=1m tmpfs \"$0\" && echo mounted && exec sleep 600", home.dataHome().string()});
        ASSERT_TRUE(holder->waitForStdout("mounted", 20s)) << holder->stderrText();
        auto started = run({"server", "start"});
        ASSERT_EQ(started.status, 0) << started.err;
        serverStarted = true;
        ASSERT_TRUE(eventually([&] { return run({"server", "status"}).status == 0; }, 20s, 50ms));
    }
    void TearDown() override {
        if (serverStarted) {
            EXPECT_EQ(run({"server", "stop"}).status, 0);
        }
    }

    // The command-line program inside the namespace.
    ProcessResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"--mount=/proc/" + std::to_string(holder->pid()) + "/ns/mnt", "--",
                                      appBundle().cli.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return home.runWith("/usr/bin/nsenter", argv);
    }
    // A path of the data home as the namespace has it.
    fs::path inside(const fs::path& path) const {
        return fs::path("/proc/" + std::to_string(holder->pid()) + "/root") / path.relative_path();
    }

    CLIHome home;
    std::unique_ptr<ChildProcess> holder;
    bool serverStarted = false;
};

TEST_F(FullDataHome, AnEditThatDoesNotFitFailsWithTheDiskErrorAndKeepsTheMachine) {
    const fs::path bundle = home.dataHome() / "tesk" / "data" / "full-vm";
    auto made = run({"vm", "update-configuration", "--name", "full-vm"});
    ASSERT_EQ(made.status, 0) << made.err;
    writeFile(inside(bundle / "disk.img"), "");
    writeFile(inside(bundle / "disk-aux.img"), "");
    const std::string before = readFile(inside(bundle / "config.json"));
    ASSERT_FALSE(before.empty());

    // Everything that is left is taken.
    {
        int fd = ::open(inside(home.dataHome() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }

    const std::string metadata(12000, 'A');  // Base64 of 9,000 bytes
    auto edit = run({"vm", "edit", "full-vm", "--metadata", metadata});
    EXPECT_NE(edit.status, 0);
    EXPECT_NE(edit.err.find("No space left on device"), std::string::npos) << edit.out << edit.err;
    EXPECT_EQ(edit.err.find("unknown error processing request"), std::string::npos) << edit.err;
    EXPECT_EQ(readFile(inside(bundle / "config.json")), before);

    auto listed = run({"vm", "list", "-o", "json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto machines = nlohmann::json::parse(listed.out);
    ASSERT_EQ(machines.size(), 1u) << listed.out;
    EXPECT_EQ(machines[0]["name"], "full-vm");

    // With room again the same edit goes through.
    fs::remove(inside(home.dataHome() / "filler"));
    auto again = run({"vm", "edit", "full-vm", "--metadata", metadata});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(nlohmann::json::parse(readFile(inside(bundle / "config.json")))["vmMetadata"], metadata);
}

}  // namespace
}  // namespace tesk::test
