// vm init: the machine runs inside the command-line process and an outside
// controller (a Python program) drives it through the bundle's pipes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLIVMSupport.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace fs = std::filesystem;

namespace tesk::test {
namespace {

using nlohmann::json;

// Drives `vm init` from outside: the program runs as a child process, and a Python controller
// writes JSON requests to the bundle's pipe-in and reads results from pipe-out. Setup configures
// and installs the machine, which must come before a start. A test then calls startInit, which
// waits for both pipes, and passes control a list of steps to carry out; the controller's JSON
// answer holds the results. The child outlives a single controller run, so machine state carries
// over from one control call to the next within a test.
class CLIVMInit : public ::testing::Test {
protected:
    void SetUp() override {
        auto image = home.path() / "restore.ipsw";
        writeFile(image, "TESK-RESTORE-IMAGE 1\n{\"osVersion\":\"14.1\",\"hardwareModelRevision\":2}\n");
        auto made = home.run({"vm", "update-configuration", "--name", "m1", "--disk-size-gb", "1"});
        ASSERT_EQ(made.status, 0) << made.err;
        auto installed = home.run({"vm", "install", "--name", "m1", "--restore-image", image.string()});
        ASSERT_EQ(installed.status, 0) << installed.err;
        bundle = vms.bundle("m1");
    }

    // Extra variables win over those of the home. The wait looks just for the existence of both
    // names, so a leftover of another kind under one of them satisfies it too. On a timeout the
    // test is marked as failed but the child is still returned, so callers can go on to read its
    // output.
    std::unique_ptr<ChildProcess> startInit(EnvChanges extra = {}, const std::vector<std::string>& args = {}) {
        auto options = vms.options();
        for (auto& [k, v] : extra) options.env[k] = v;
        std::vector<std::string> argv{appBundle().cli.string(), "vm", "init", "--name", "m1"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = std::make_unique<ChildProcess>(argv, options);
        EXPECT_TRUE(eventually([&] { return fs::exists(bundle / "pipe-in") && fs::exists(bundle / "pipe-out"); },
                               std::chrono::seconds(20)))
            << child->stderrText();
        return child;
    }

    // The steps travel on standard input, while the bundle path and the child's process id are
    // arguments. If the controller prints nothing, an empty object is returned, so the failure
    // shows up as a bad status or a wrong result count and not as a parse error.
    json control(const ChildProcess& init, const json& steps) {
        auto r = runProcess({kPython3, (sourceDir() / "Tests/Integration/CLI/pipe_controller.py").string(),
                             bundle.string(), std::to_string(init.pid())},
                            EnvChanges{}, steps.dump(), std::chrono::seconds(120));
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out.empty() ? "{}" : r.out);
    }

    // Null options leave the key out of the request instead of sending a null.
    static json request(const std::string& subcommand, const json& options = nullptr) {
        json r = {{"command", "vm"}, {"subcommand", subcommand}};
        if (!options.is_null()) r["options"] = options;
        return r;
    }

    // Declared before vms, whose initializer takes it.
    CLIHome home;
    VMHome vms{home};
    fs::path bundle;
};

TEST_F(CLIVMInit, RequestsAndTheirResults) {
    auto init = startInit();
    // A result must report the address from the stored configuration, so it is read from there and
    // not written into the test.
    const std::string mac = vms.config("m1")["macAddress"];
    const std::string status = request("get-status").dump();
    // How the writes reach the program: together, or each read before the
    // next is written, by the same writer or by a new one each time.
    enum class Writes { together, oneByOne, reopened };
    struct Case {
        std::vector<std::string> writes;
        std::vector<json> expected;  // results, in order; empty: none
        Writes how = Writes::together;
        std::string logged = {};  // a line the program logs for them
    };
    // Cutting six characters leaves a text that ends in "get-st, an unclosed string, so the
    // request cannot be completed by what follows it.
    const std::string truncated = status.substr(0, status.size() - 6);
    // The cases share one running machine, and their order matters: the status goes from None
    // through Running and Paused to Stopped as start, pause, resume, restart and a forced stop are
    // sent. The action field repeats the request text as received, including a trailing newline.
    // Splitting after ten characters cuts right behind the "command" key, so neither half is valid
    // JSON on its own.
    const std::vector<Case> cases = {
        {{status + "\n"},
         {{{"type", "Success"}, {"message", "get-status success"}, {"action", status + "\n"},
           {"response", {{"result", "Success"}, {"status", "None"}, {"macAddress", mac}}}}}},
        {{R"({"command":"image","subcommand":"start"})"}, {{{"type", "Failure"}, {"message", "start failed"}}}},
        {{request("fly").dump()}, {{{"type", "Failure"}, {"message", "Invalid VM action recieved"}}}},
        {{request("toggle-window").dump()}, {{{"type", "Failure"}, {"message", "Invalid VM action recieved"}}}},
        // A bad object is dropped, the next one in the same write handled.
        {{R"({"command":"vm"} not json )" + status}, {{{"message", "get-status success"}, {"action", status}}}},
        // Two in one write, one split over two writes.
        {{status + "\n" + request("fly").dump()},
         {{{"message", "get-status success"}}, {{"message", "Invalid VM action recieved"}}}},
        {{status.substr(0, 10), status.substr(10)}, {{{"message", "get-status success"}, {"action", status}}}},
        {{status.substr(0, 10), status.substr(10)},
         {{{"message", "get-status success"}, {"action", status}}},
         Writes::oneByOne},
        // A request cut short is dropped once a complete one follows it.
        {{truncated, status}, {{{"message", "get-status success"}, {"action", status}}}, Writes::oneByOne,
         "Error with action: "},
        {{truncated, status}, {{{"message", "get-status success"}, {"action", status}}}, Writes::reopened,
         "Error with action: "},
        // Bytes that are no text are logged without them.
        {{"\xff\xfe no text " + status},
         {{{"message", "get-status success"}, {"action", status}}},
         Writes::together,
         "Failed to decode pipe data as UTF-8 for VM action"},
        {{request("start").dump()}, {{{"type", "Success"}, {"message", "start success"}, {"response", json::object()}}}},
        {{status}, {{{"response", {{"result", "Success"}, {"status", "Running"}, {"macAddress", mac}}}}}},
        {{request("pause").dump()}, {{{"message", "pause success"}}}},
        {{status}, {{{"response", {{"result", "Success"}, {"status", "Paused"}, {"macAddress", mac}}}}}},
        {{request("resume").dump()}, {{{"message", "resume success"}}}},
        {{request("restart").dump()},
         {{{"message", "restart success"},
           {"response", {{"result", "Success"}, {"message", "Successfully restarted VM"}}}}}},
        {{request("stop", {{"force", true}}).dump()}, {{{"message", "stop success"}, {"response", json::object()}}}},
        {{status}, {{{"response", {{"result", "Success"}, {"status", "Stopped"}, {"macAddress", mac}}}}}},
    };
    // Standard error is fetched anew on every call, so two calls can be compared to see whether a
    // text was logged in between.
    auto occurrences = [&](const std::string& text) {
        const std::string err = init->stderrText();
        size_t n = 0;
        for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        return n;
    };
    for (const auto& c : cases) {
        json steps = json::array();
        // Some writes contain bytes that are not valid UTF-8, which a JSON string cannot carry, so
        // they are passed as hex.
        std::vector<std::string> hexWrites;
        for (const auto& w : c.writes) hexWrites.push_back(hex(w));
        if (c.how == Writes::together) {
            steps.push_back({{"write_hex", hexWrites}});
        } else {
            // Every write becomes a step of its own that asks for the pipe to be drained.
            // Reopening starts with the second write, as the first has no earlier writer to
            // replace.
            for (size_t i = 0; i < hexWrites.size(); ++i)
                steps.push_back({{"write_hex", {hexWrites[i]}},
                                 {"drained", true},
                                 {"reopen", c.how == Writes::reopened && i > 0}});
        }
        steps.push_back({{"read", c.expected.size()}});
        // Two cases expect the same log text, so its mere presence proves nothing for the second.
        // The count from before the writes has to grow.
        const size_t loggedBefore = c.logged.empty() ? 0 : occurrences(c.logged);
        auto out = control(*init, steps);
        const auto& results = out["results"];
        ASSERT_EQ(results.size(), c.expected.size()) << c.writes[0] << "\n" << out.dump();
        // Only the keys named in the case are compared, so a case can check the message alone and
        // ignore the rest.
        for (size_t i = 0; i < results.size(); ++i)
            for (const auto& [key, value] : c.expected[i].items())
                EXPECT_EQ(results[i][key], value) << c.writes[0] << " " << key << "\n" << results[i].dump();
        // The log line reaches this process separately from the result, so it may arrive later and
        // is polled for.
        if (!c.logged.empty()) {
            EXPECT_TRUE(eventually([&] { return occurrences(c.logged) > loggedBefore; }, std::chrono::seconds(10)))
                << c.writes[0] << "\n" << init->stderrText();
        }
    }
    // The undecodable bytes were sent above; the first of them must not have been copied into the
    // log.
    EXPECT_EQ(init->stderrText().find("\xff"), std::string::npos);
    // The machine survives everything above.
    EXPECT_FALSE(init->wait(std::chrono::milliseconds(0)));
    // State changes are also announced on standard output, here from the pause case.
    EXPECT_NE(init->stdoutText().find("VM m1 Paused\n"), std::string::npos) << init->stdoutText();
}

// The options shape this run only: the machine takes what is named, keeps
// what is not, and the bundle's files stay as they were.
TEST_F(CLIVMInit, TheOptionsShapeThisRunOnly) {
    const auto configFile = bundle / "config.json";
    const auto metadataFile = bundle / "metadata.json";
    // Both files are read before the first run and compared as whole texts after each one, so a
    // value written back by one run would be noticed.
    const std::string stored = readFile(configFile);
    const std::string identity = readFile(metadataFile);
    const std::string mac = vms.config("m1")["macAddress"];
    struct Case {
        std::vector<std::string> args;
        std::string macAddress;  // the running machine's
    };
    // Without options the stored address is used. Options for other settings leave it alone, and
    // --mac-address replaces it for that run.
    const std::vector<Case> cases = {
        {{}, mac},
        {{"--graphical-console", "false", "--vnc-port", "5900", "--cpu-count", "4", "--display-width", "1024"}, mac},
        {{"--mac-address", "02:aa:bb:cc:dd:ee", "--graphical-console", "true"}, "02:aa:bb:cc:dd:ee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shownCommand("init", c.args));
        auto init = startInit({}, c.args);
        // The address in the status response shows which configuration the running machine took.
        auto out = control(*init, json::array({{{"write", {request("get-status").dump()}}, {"read", 1}}}));
        ASSERT_EQ(out["results"].size(), 1u) << init->stderrText();
        EXPECT_EQ(out["results"][0]["response"]["macAddress"], c.macAddress);
        // Ending the child here lets the next case start its own on the same bundle.
        init->kill();
        EXPECT_EQ(readFile(configFile), stored);
        EXPECT_EQ(readFile(metadataFile), identity);
    }
}

// Expects at least 32 results: one from the first step, thirty from the reopenings and one after
// the reader is back. The request sent while no reader is there is not counted on.
TEST_F(CLIVMInit, WritersComeAndGoAndReadersMayBeAbsent) {
    auto init = startInit();
    const std::string status = request("get-status").dump();
    json steps = json::array();
    steps.push_back({{"write", {status}}, {"read", 1}});
    // Closed and reopened writers: the reader neither ends nor spins.
    for (int i = 0; i < 30; ++i) steps.push_back({{"reopen", true}, {"write", {status}}, {"read", 1}});
    // Without a reader the result is lost and nothing waits for one.
    steps.push_back({{"drop_reader", true}, {"write", {R"({"command":"image","subcommand":"x"})"}}});
    // Reads on until the status message arrives, so another result that comes first does not upset
    // the step.
    steps.push_back({{"open_reader", true}, {"write", {status}}, {"read_until", "get-status success"}});
    auto out = control(*init, steps);
    ASSERT_GE(out["results"].size(), 32u) << out.dump();
    EXPECT_EQ(out["results"].back()["message"], "get-status success");
    // Thirty reopenings cost the program far less than a spinning reader.
    auto ticks = out["cpu_ticks"];
    // Taking the difference between the last and the first sample leaves out what the program had
    // used before that.
    EXPECT_LT(ticks.back().get<int64_t>() - ticks.front().get<int64_t>(), 50) << ticks.dump();
}

TEST_F(CLIVMInit, AResultThatFindsNoRoomIsDroppedWithAWarning) {
    auto init = startInit();
    // A reader that never empties pipe-out.
    FileDescriptor out(::open((bundle / "pipe-out").c_str(), O_RDWR | O_NONBLOCK));
    // Opening the pipe for both reading and writing does not depend on another process having the
    // other end open. It also makes this test a reader, so the program finds a pipe that is full
    // and not one that is unread.
    ASSERT_TRUE(out);
    // On Linux a write of 4096 bytes to a pipe goes in whole or not at all, so with O_NONBLOCK the
    // loop ends with EAGAIN once a block no longer fits. A pipe of the default 65536 bytes takes
    // 16 of them.
    const std::string block(4096, 'x');
    while (::write(out.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    // The step has no read, since the result is expected to be lost and the controller would wait
    // for it in vain.
    control(*init, json::array({{{"write", {request("get-status").dump()}}}}));
    EXPECT_TRUE(init->waitForStderr("A result was dropped: ", std::chrono::seconds(20))) << init->stderrText();
    // Once there is room again, results flow.
    std::string drain(1 << 16, '\0');
    // The descriptor does not block, so the loop ends when the pipe is empty and not when its
    // writers close.
    while (::read(out.get(), drain.data(), drain.size()) > 0) {
    }
    // Closed before the next request, which leaves the controller as the reader of the new result.
    out.reset();
    auto after = control(*init, json::array({{{"write", {request("get-status").dump()}}, {"read", 1}}}));
    EXPECT_EQ(after["results"].size(), 1u) << after.dump();
}

TEST_F(CLIVMInit, TheGuestsOwnShutdownEndsTheProcess) {
    auto init = startInit();
    auto out = control(*init, json::array({{{"write", {request("start").dump()}}, {"read", 1}}}));
    ASSERT_EQ(out["results"].size(), 1u);
    // The guest program is up once it has reported its boot.
    const auto events = home.dataHome() / "tesk-platform/guests/m1/events.jsonl";
    ASSERT_TRUE(eventually([&] { return readFile(events).find("\"boot\"") != std::string::npos; },
                           std::chrono::seconds(20)));
    // This stop carries no force option, so the guest gets to shut itself down. No result is read,
    // as the process is about to end.
    control(*init, json::array({{{"write", {request("stop").dump()}}}}));
    auto done = init->wait(std::chrono::seconds(60));
    // Checked first because the lines below dereference the value.
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0) << done->err;
    EXPECT_NE(done->out.find("VM m1 stopped.\n"), std::string::npos) << done->out;
    // The pipes stay for the next run.
    EXPECT_TRUE(fs::exists(bundle / "pipe-in"));
}

// Root's foreground machine with a machine user runs as that user, as the
// runner does: the process gives up root before it makes the machine.
TEST_F(CLIVMInit, AsRootTheMachineRunsAsTheMachineUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    SystemUser user("teskinit");
    ASSERT_TRUE(user.ok());
    openTreeToAll(home.path());
    // Setup ran as root, so the bundle has to change owner before the machine user can create
    // pipes in it.
    ASSERT_EQ(::system(("chown -R " + std::to_string(user.uid()) + ":" + std::to_string(user.gid()) + " '" +
                        bundle.string() + "'")
                           .c_str()),
              0);
    auto init = startInit({{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}});
    // startInit has returned, so the pipes exist, and by then the process must already have
    // changed its user.
    const std::string status = readFile("/proc/" + std::to_string(init->pid()) + "/status");
    const auto uid = status.find("\nUid:");
    ASSERT_NE(uid, std::string::npos);
    const std::string expected = std::to_string(user.uid());
    // The line lists the real, effective, saved and filesystem user IDs. All four have to be the
    // machine user's, since a saved ID of root would let the process go back. The offset of 5
    // skips the newline and "Uid:"; for user 1001 the rest is four times a tab and 1001.
    EXPECT_EQ(status.substr(uid + 5, status.find('\n', uid + 1) - uid - 5),
              "\t" + expected + "\t" + expected + "\t" + expected + "\t" + expected);
    struct stat st {};
    ASSERT_EQ(::stat((bundle / "pipe-in").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid()) << "the machine's pipes are the machine user's";
    auto out = control(*init, json::array({{{"write", {request("start").dump()}}, {"read", 1}}}));
    ASSERT_EQ(out["results"].size(), 1u) << init->stderrText();
    control(*init, json::array({{{"write", {request("stop").dump()}}}}));
    auto done = init->wait(std::chrono::seconds(60));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0) << done->err;
}

// Whatever already lies at pipe-out is either refused or, if it is a FIFO of the user's own, taken
// over with its mode narrowed. Just that one name is prepared; pipe-in is left for the program to
// create.
TEST_F(CLIVMInit, LeftoverPipesOfTheWrongKindAreNotUsed) {
    const auto target = home.path() / "target";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool refused;
    };
    // The wide FIFO gets its mode through chmod, because the mode given to mkfifo is reduced by
    // the umask.
    const std::vector<Case> cases = {
        {"regular file", [](const fs::path& p) { writeFile(p, "keep"); }, true},
        {"link", [&](const fs::path& p) { writeFile(target, "keep"); fs::create_symlink(target, p); }, true},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, true},
        {"own FIFO, wide mode", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); ::chmod(p.c_str(), 0666); }, false},
    };
    for (const auto& c : cases) {
        for (const char* name : {"pipe-in", "pipe-out"}) {
            std::error_code ec;
            // Removing a link this way deletes the link and leaves its target, which is why the
            // target is removed separately below.
            fs::remove_all(bundle / name, ec);
        }
        fs::remove(target);
        c.make(bundle / "pipe-out");
        auto init = startInit();
        // Error code 17 is EEXIST on Linux: the name is already taken.
        const std::string line = "Error creating pipe: " + (bundle / "pipe-out").string() + ", error code: 17";
        if (c.refused) {
            EXPECT_TRUE(init->waitForStderr(line, std::chrono::seconds(20))) << c.name << init->stderrText();
            // Exists in the link case, where the program must not have written through the link
            // into the file behind it.
            if (fs::exists(target)) {
                EXPECT_EQ(readFile(target), "keep");
            }
        } else {
            // The FIFO has to work as well as be accepted, so a request is answered through it
            // before its mode is checked, which must have gone from 0666 to 0600.
            auto out = control(*init, json::array({{{"write", {request("get-status").dump()}}, {"read", 1}}}));
            EXPECT_EQ(out["results"].size(), 1u) << c.name;
            struct stat st {};
            ::stat((bundle / "pipe-out").c_str(), &st);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(init->stderrText().find("Error creating pipe"), std::string::npos) << init->stderrText();
        }
        // The child must be gone before the next case removes and replaces the pipes.
        init->kill();
    }
}

}  // namespace
}  // namespace tesk::test
