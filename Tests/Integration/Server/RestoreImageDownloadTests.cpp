// The restore-image download of the real server from a loopback HTTP server,
// with the file's path in the trailer; and a long call that a shutdown lets
// finish.

#include <gtest/gtest.h>

#include <csignal>

#include "EngineServerFixture.hpp"
#include "Support/RegistryHarness.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Serves three ends at once: the file under www, the last part of the download URL, and the name
// the tests expect inside ipswDir().
constexpr const char* fileName = "UniversalMac_14.0_Restore.ipsw";
constexpr const char* trailerKey = "downloaded-ipsw-path";

json ipswCall() {
    return call("/ImageService/DownloadLatestIPSW", "google.protobuf.Empty", "ImageDownloadLatestIPSWResponse",
                json::object(), true);
}

class RestoreImageDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "www");
        // The body is 3145731 bytes: 3 MiB of one letter and a distinct tail, so the whole-file
        // comparisons also catch a lost or misplaced end.
        content = std::string(3 * 1024 * 1024, 'i') + "end";
        writeFile(dir / "www" / fileName, content);
        ASSERT_TRUE(files.ready());
    }
    // EXPECT_TRUE is used because ASSERT_TRUE cannot return from a function with a result. A
    // server that failed to start is therefore still handed back, and the test goes on to fail at
    // its calls.
    std::unique_ptr<EngineServer> startServer(const std::string& hostPort, const std::string& name = fileName) {
        auto server = std::make_unique<EngineServer>(
            dir.path(), EnvChanges{{"TESK_ENGINE_RESTORE_IMAGE_URL", "http://" + hostPort + "/" + name}});
        EXPECT_TRUE(server->start());
        return server;
    }
    ClientRun client(EngineServer& server, std::vector<json> calls) {
        return runClient(clientPlan(server.socketPath(), std::move(calls)), dir.path());
    }

    TempDir dir{"tesk-ipsw"};
    std::string content;
    // Must stay below dir: members are initialised in declaration order, and this initialiser
    // reads dir.
    WebServer files{dir / "www"};
};

TEST_F(RestoreImageDownloadTest, DownloadsOnceAndNamesTheFileInTheTrailer) {
    auto server = startServer(files.hostPort());
    fs::path expected = server->ipswDir() / fileName;

    auto first = client(*server, {ipswCall()});
    ASSERT_EQ(first.status()["code"], "OK") << first.status().dump();
    EXPECT_EQ(first.status()["trailers"][trailerKey], expected.string());
    EXPECT_EQ(readFile(expected), content);
    auto messages = first.messages();
    ASSERT_FALSE(messages.empty());
    // The byte counters arrive as JSON strings, so the last message must carry "3145731" in both
    // fields.
    EXPECT_EQ(messages.back()["current"], std::to_string(content.size()));
    EXPECT_EQ(messages.back()["total"], std::to_string(content.size()));

    // The file from the first call is still in place, so this one ends without progress messages,
    // yet its error status names the path as well.
    auto again = client(*server, {ipswCall()});
    EXPECT_EQ(again.status()["code"], "ALREADY_EXISTS");
    EXPECT_EQ(again.status()["details"], "Latest IPSW file already exists on system");
    EXPECT_EQ(again.status()["trailers"][trailerKey], expected.string());
    EXPECT_TRUE(again.messages().empty());
    EXPECT_EQ(readFile(expected), content);

    auto log = server->stop().out;
    EXPECT_NE(log.find("Downloading file://" + expected.string() + " has finished."), std::string::npos) << log;
}

TEST_F(RestoreImageDownloadTest, PathOutsidePrintableASCIIIsPercentEncodedInTheTrailer) {
    // The name ends in one accented letter that is two bytes in UTF-8. This directory is the
    // server's root, which puts those bytes into the path the trailer reports.
    TempDir root("tesk-ipsw-ren\xC3\xA9");
    EngineServer server(root.path(), {{"TESK_ENGINE_RESTORE_IMAGE_URL", "http://" + files.hostPort() + "/" + fileName}});
    ASSERT_TRUE(server.start());
    fs::path expected = server.ipswDir() / fileName;
    std::string encoded = expected.string();
    // Each byte is escaped separately, so two bytes become the six characters %C3%A9. Only the
    // first occurrence is replaced, which suffices because the letter appears just in the root's
    // name.
    encoded.replace(encoded.find("\xC3\xA9"), 2, "%C3%A9");

    // The second call expects the first one's finished file, and the ping comes last to show that
    // the encoded trailers did not bring the server down.
    auto runs = runClient(clientPlan(server.socketPath(), {ipswCall(), ipswCall(), ping()}), dir.path());
    ASSERT_EQ(runs.status(0)["code"], "OK") << runs.status(0).dump();
    EXPECT_EQ(runs.status(0)["trailers"][trailerKey], encoded);
    EXPECT_EQ(readFile(expected), content);
    EXPECT_EQ(runs.status(1)["code"], "ALREADY_EXISTS");
    EXPECT_EQ(runs.status(1)["trailers"][trailerKey], encoded);
    EXPECT_EQ(runs.status(2)["code"], "OK") << "the server is still alive";
    EXPECT_EQ(server.stop().status, 0);
}

TEST_F(RestoreImageDownloadTest, FailuresLeaveNoFile) {
    struct Case {
        const char* name;
        std::optional<std::string> url;
        // Whether the failed call still carries the path trailer; here that holds only for the
        // case whose URL names a file.
        bool trailer;
        std::string says = {};  // after the prefix, where the case fixes it
    };
    const Case cases[] = {
        {"missing on the server", "http://" + files.hostPort() + "/absent.ipsw", true,
         "The server answered the restore image download with HTTP status 404"},
        {"no catalogue", std::nullopt, false},
        {"no file name in the URL", "http://" + files.hostPort() + "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case, so that a leftover from one cannot affect the
        // empty-directory check of the next.
        TempDir root("tesk-ipsw-fail");
        EngineServer server(root.path(), {{"TESK_ENGINE_RESTORE_IMAGE_URL", c.url}});
        ASSERT_TRUE(server.start());
        auto run = runClient(clientPlan(server.socketPath(), {ipswCall()}), dir.path());
        EXPECT_EQ(run.status()["code"], "INTERNAL");
        // rfind with position 0 matches only at the start, which makes this a prefix test.
        EXPECT_EQ(run.status()["details"].get<std::string>().rfind("Could not download latest IPSW: ", 0), 0u)
            << run.status().dump();
        if (!c.says.empty()) {
            EXPECT_EQ(run.status()["details"], "Could not download latest IPSW: " + c.says);
        }
        EXPECT_EQ(run.status()["trailers"].contains(trailerKey), c.trailer) << run.status().dump();
        // fs::is_empty throws on a missing path, so the directory itself has to exist even after a
        // failed download.
        EXPECT_TRUE(fs::is_empty(server.ipswDir()));
        auto log = server.stop().out;
        EXPECT_NE(log.find("Could not download latest IPSW: "), std::string::npos);
    }
}

TEST_F(RestoreImageDownloadTest, CancelledDownloadLeavesNoFile) {
    FaultProxy proxy(files.hostPort());
    // The stall after 4096 of the 3145731 bytes lasts far longer than the 2 seconds before the
    // client cancels, so the cancel lands in the middle of the body.
    proxy.setRules(json::array({{{"method", "GET"}, {"path", fileName},
                                 {"action", {{"stall_after", 4096}, {"stall", 60}}}}}));
    auto server = startServer(proxy.hostPort());
    auto c = ipswCall();
    c["cancel_after_seconds"] = 2;
    auto run = client(*server, {c});
    // A call the client cancels itself yields no status event.
    EXPECT_TRUE(run.status().is_null());
    // The client can return before the server has dealt with the cancellation, so the directory is
    // checked only once the log line appears.
    ASSERT_TRUE(eventually([&] { return server->process().stdoutText().find("Download cancelled.") != std::string::npos; },
                           20s))
        << server->process().stdoutText();
    EXPECT_TRUE(fs::is_empty(server->ipswDir()));
    // A cancellation must not be logged as a failed download too.
    EXPECT_EQ(server->process().stdoutText().find("Could not download"), std::string::npos);
    EXPECT_EQ(server->stop().status, 0);
}

TEST_F(RestoreImageDownloadTest, ShutdownLetsARunningCallFinish) {
    FaultProxy proxy(files.hostPort());
    proxy.setRules(json::array({{{"method", "GET"}, {"path", fileName}, {"action", {{"delay", 3}}}}}));
    auto server = startServer(proxy.hostPort());
    // Runs the client as a separate process, because the test has to stop the server while the
    // call is still open.
    ChildProcess downloader(clientArgv(clientPlan(server->socketPath(), {ipswCall()}), dir.path()));
    // Once the proxy has seen the request, the call is known to be under way and the 3 second
    // delay holds it open. A signal sent earlier could reach the server before the call did.
    ASSERT_TRUE(eventually([&] { return !proxy.requests().empty(); }, 20s));

    auto stopped = server->stop(SIGTERM);
    EXPECT_EQ(stopped.status, 0);
    auto result = downloader.wait(30s);
    ASSERT_TRUE(result);
    ClientRun run{parseEvents(result->out), *result};
    EXPECT_EQ(run.status()["code"], "OK") << result->out << result->err;
    EXPECT_EQ(readFile(dir / "data/tesk/ipsw" / fileName), content);
    EXPECT_FALSE(fs::exists(dir / "engine.sock"));
}

}  // namespace
}  // namespace tesk::test
