#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Home/PlatformHome.hpp"
#include "Support/TestSupport.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The stand-in runner with the window hooks on, driven through its FIFO.
class WindowHooksTest : public ::testing::Test {
protected:
    // Clears what an earlier run left under the same home. A left-over FIFO would make mkfifo fail
    // with EEXIST, and an old snapshot could satisfy waitFor before the new host has written
    // anything.
    void SetUp() override {
        home = platform::platformHome();
        std::filesystem::create_directories(home);
        fifo = home / "appkit-control";
        snapshotFile = home / "appkit-snapshot.json";
        std::filesystem::remove(fifo);
        std::filesystem::remove(snapshotFile);
    }

    void writeSettings(const std::filesystem::path& controlPath) {
        test::writeFile(home / "appkit.json",
                        json{{"snapshotFile", snapshotFile.string()}, {"controlFIFO", controlPath.string()}}.dump());
    }

    void start(std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {TESK_RUNNER_SHELL_HOST};
        argv.insert(argv.end(), args.begin(), args.end());
        host = std::make_unique<test::ChildProcess>(argv);
    }

    // Parses without exceptions: text that is not complete JSON becomes a null value, which
    // waitFor treats as "not yet" and reads again.
    json snapshot() const {
        auto value = json::parse(test::readFile(snapshotFile), nullptr, false);
        return value.is_discarded() ? json() : value;
    }

    // Waits for a picture that satisfies the condition and returns it.
    json waitFor(const std::function<bool(const json&)>& condition) {
        // Kept outside the polling lambda so that the failure message can show the last picture
        // read. A timeout is recorded but does not stop the test, so the returned value may be
        // null or miss the condition.
        json last;
        bool ok = test::eventually(
            [&] {
                last = snapshot();
                return !last.is_null() && condition(last);
            },
            20s);
        EXPECT_TRUE(ok) << "last snapshot: " << last.dump() << "\nhost stderr: " << host->stderrText();
        return last;
    }

    // Sends one command and waits until the host has run it.
    json send(const std::string& command) {
        // The count is read before the command is written. Read afterwards, it could already
        // include the command, and the wait for a higher count would time out. A snapshot must
        // exist by now, since value() throws on a null JSON.
        uint64_t before = snapshot().value("commandsHandled", uint64_t(0));
        // With O_NONBLOCK, opening a FIFO that has no reader fails at once with ENXIO instead of
        // hanging the test.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        std::string line = command + "\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
        ::close(fd);
        return waitFor([&](const json& s) { return s.value("commandsHandled", uint64_t(0)) > before; });
    }

    // Entries can stay in the windows array with "open" false, so the size of the array is not the
    // number of open windows.
    static std::vector<json> openWindows(const json& s) {
        std::vector<json> open;
        for (const auto& w : s["windows"])
            if (w["open"].get<bool>()) open.push_back(w);
        return open;
    }

    std::filesystem::path home, fifo, snapshotFile;
    std::unique_ptr<test::ChildProcess> host;
};

TEST_F(WindowHooksTest, ToggledClosedAndQuitThroughTheFIFO) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeSettings(fifo);
    start();

    // The first picture is taken before any toggle: the application is hidden and has neither
    // window nor menu.
    auto s = waitFor([](const json& s) { return s["application"]["hidden"] == true; });
    EXPECT_TRUE(s["windows"].empty());
    EXPECT_TRUE(s["menu"].empty());
    EXPECT_EQ(s["vmState"]["status"], "Running");

    ASSERT_TRUE(host->signal(SIGUSR1));
    s = waitFor([](const json& s) { return openWindows(s).size() == 1; });
    auto window = openWindows(s)[0];
    // Commands address a window by this id.
    const int id = window["id"];
    EXPECT_EQ(window["title"], "Tesk Engine | host-vm | Running");
    EXPECT_EQ(window["content"], "splash");
    EXPECT_EQ(window["width"], 960);
    EXPECT_EQ(window["height"], 540);
    EXPECT_EQ(window["key"], true);
    EXPECT_EQ(s["application"]["activationPolicy"], "regular");
    EXPECT_EQ(s["application"]["active"], true);
    EXPECT_EQ(s["application"]["hidden"], false);

    s = send("miniaturize " + std::to_string(id));
    EXPECT_EQ(s["windows"][0]["miniaturized"], true);
    // The signal does not go through send(), so the test polls for the restored state itself and
    // then checks that no second window was opened.
    ASSERT_TRUE(host->signal(SIGUSR1));
    s = waitFor([](const json& s) { return !s["windows"].empty() && s["windows"][0]["miniaturized"] == false; });
    EXPECT_EQ(openWindows(s).size(), 1u) << "a toggle restores a miniaturised window";

    s = send("fullscreen " + std::to_string(id));
    EXPECT_EQ(s["windows"][0]["fullScreen"], true);

    s = send("close " + std::to_string(id));
    EXPECT_TRUE(openWindows(s).empty());
    EXPECT_EQ(s["application"]["activationPolicy"], "accessory");

    s = send("reopen");
    EXPECT_EQ(openWindows(s).size(), 1u);

    send("quit");
    auto result = host->wait(20s);
    // The result is dereferenced below, so a host that did not end within the 20 seconds must stop
    // the test here.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    // The snapshot file outlives the host. "Stopped" is set by the host's termination handler, so
    // finding it here shows the handler ran and was recorded before the exit.
    EXPECT_EQ(snapshot()["vmState"]["status"], "Stopped") << "the handler ran before the end";
}

TEST_F(WindowHooksTest, FullUIQuitsThroughItsMenuItem) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeSettings(fifo);
    // With the full UI the window appears without a toggle; the test sends no SIGUSR1.
    start({"--enable-full-ui"});
    auto s = waitFor([](const json& s) { return openWindows(s).size() == 1; });
    EXPECT_EQ(s["menu"], json::array({"Quit Tesk Engine Runner"}));
    EXPECT_EQ(s["application"]["active"], true);

    s = send("reopen");
    EXPECT_EQ(openWindows(s).size(), 1u) << "a visible window: no second one";

    // The rest of the line after "menu" is the item's title, as listed in the snapshot's menu
    // array.
    send("menu Quit Tesk Engine Runner");
    auto result = host->wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(snapshot()["vmState"]["status"], "Stopped");
}

TEST_F(WindowHooksTest, RefusesAControlFIFOThatIsNotPrivateOrIsALink) {
    // prepare() builds the file at the control path and returns the path to put in the settings;
    // message is the text awaited on the host's stderr.
    struct Case {
        const char* label;
        std::function<std::filesystem::path()> prepare;
        const char* message;
    };
    const Case cases[] = {
        {"open to others",
         [&] {
             // The umask can only take bits away from mkfifo's mode, so the chmod that follows is
             // what makes it exactly 0644.
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             ::chmod(fifo.c_str(), 0644);
             return fifo;
         },
         "mode is not 0600"},
        {"a link to a private FIFO",
         [&] {
             // The target is a FIFO with mode 0600, so the link itself is the only ground for
             // refusal.
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             auto link = home / "appkit-link";
             std::filesystem::remove(link);
             std::filesystem::create_symlink(fifo, link);
             return link;
         },
         "cannot open control FIFO"},
        {"a plain file",
         [&] {
             // Mode 0600 keeps the mode check from refusing the file before its type is looked at.
             test::writeFile(fifo, "");
             ::chmod(fifo.c_str(), 0600);
             return fifo;
         },
         "not a FIFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The fixture is set up once per test, not per case. Without this call the second mkfifo
        // would fail on the first case's FIFO, and the old snapshot would pass for the new host's.
        SetUp();
        writeSettings(c.prepare());
        start();
        // The snapshot hook works on its own; the control hook stays off.
        waitFor([](const json& s) { return s["application"]["hidden"] == true; });
        EXPECT_TRUE(host->waitForStderr(c.message, 20s)) << host->stderrText();
        // Lets go of this case's host before the next SetUp removes the files it was given.
        host.reset();
    }
}

}  // namespace
}  // namespace tesk
