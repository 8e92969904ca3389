// The real program against the real engine server it starts with
// `server start`, and a real registry: the server commands, and an image
// walked through import, push, delete, pull, list, copy and export.

#include <signal.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLITestSupport.hpp"
#include "Integration/CLI/FakeEngine.hpp"
#include "Support/RegistryHarness.hpp"

namespace fs = std::filesystem;

namespace tesk::test {
namespace {

TEST(CLIServerCommands, StartStatusInfoStop) {
    CLIHome home;
    // An unregistered service is a normal answer with status 0, not an error.
    auto before = home.run({"server", "status"});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, "Service not registered\n");

    auto start = home.run({"server", "start"});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.out + start.err, "");
    // The start command may return before the server listens, so the socket is awaited and not
    // expected at once.
    ASSERT_TRUE(eventually([&] { return fs::exists(home.socketPath()); }, std::chrono::seconds(20)));

    ProcessResult status;
    // A socket file does not yet prove that the server answers, so status is polled until it
    // succeeds. The assignment inside the lambda keeps the last result for the output check below.
    ASSERT_TRUE(eventually([&] { return (status = home.run({"server", "status"})).status == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(status.out, "Service enabled\nServer listening on " + home.socketPath() + "\n");

    auto info = home.run({"info"});
    EXPECT_EQ(info.status, 0) << info.err;
    auto infoLines = splitLines(info.out);
    // This has to be an assertion, since the next lines index the fifth and sixth entries.
    ASSERT_EQ(infoLines.size(), 6u) << info.out;
    EXPECT_EQ(infoLines[4], "");
    EXPECT_EQ(infoLines[5], "Server listening on " + home.socketPath());

    // Starting again while the server runs changes nothing.
    auto again = home.run({"server", "start"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(home.run({"server", "status"}).status, 0);

    // The server's own log file has its lines.
    auto log = readFile(home.stateHome() / "tesk" / "logs" / "com.brenlow.tesk-engine.server.log");
    EXPECT_NE(log.find(home.socketPath()), std::string::npos) << log;

    auto stop = home.run({"server", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out + stop.err, "");
    // Stopped and drained: the server removed its socket before stop returned.
    EXPECT_FALSE(fs::exists(home.socketPath()));
    auto after = home.run({"server", "status"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, "Service not registered\n");
    // With the server gone, a command that needs it fails on the connection and does not start
    // one.
    auto listed = home.run({"image", "list"});
    EXPECT_EQ(listed.err, "Error: Cannot connect to the Tesk Engine server at " + home.socketPath() + "\n");

    auto stopAgain = home.run({"server", "stop"});
    EXPECT_EQ(stopAgain.status, 1);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the rest of the message is left open.
    EXPECT_EQ(stopAgain.err.rfind("Error: ", 0), 0u);
}

TEST(CLIServerCommands, EnabledButNotListening) {
    CLIHome home;
    ASSERT_EQ(home.run({"server", "start"}).status, 0);
    std::string elsewhere = (home.path() / "other.sock").string();
    // The other socket is given to this one call only. The service stays registered, so its line
    // still goes to standard output, while the failed connection goes to standard error and sets
    // the status.
    auto status = home.run({"server", "status"}, {{"TESK_ENGINE_SOCK", elsewhere}});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "Service enabled\n");
    EXPECT_EQ(status.err, "Error: Cannot connect to the Tesk Engine server at " + elsewhere + "\n");
    // Without the override, stop acts on the service started above, so it does not outlive the
    // test.
    EXPECT_EQ(home.run({"server", "stop"}).status, 0);
}

// A server that answers the probe but never a call: the calls that answer at
// once end at their limit, shortened here, with the status the library gives.
TEST(CLIServerCommands, AQuickCallEndsAtItsLimitWhenTheServerNeverAnswers) {
    CLIHome home;
    Step never;
    never.stall = true;
    // Both list calls are set to stall, so what ends them has to be the client's own limit.
    FakeEngine engine(home, {{"/ImageService/List", never}, {"/VirtualMachineService/List", never}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"image", "list"}, std::vector<std::string>{"vm", "list"}}) {
        SCOPED_TRACE(args[0]);
        // The steady clock is not moved by changes to the system time. The limit is 0.3 seconds;
        // the bound of 10 leaves room for starting the process on a busy machine.
        const auto began = std::chrono::steady_clock::now();
        auto r = home.run(args, {{"TESK_ENGINE_CLIENT_CALL_TIMEOUT", "0.3"}});
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("DEADLINE_EXCEEDED"), std::string::npos) << r.err;
    }
    // One request for each service shows that the call reached the server and was not sent again
    // after its deadline.
    EXPECT_EQ(engine.requests("/ImageService/List").size(), 1u);
    EXPECT_EQ(engine.requests("/VirtualMachineService/List").size(), 1u);
}

TEST(CLIServerCommands, AwaitingApprovalAndMissingAgent) {
    CLIHome home;
    auto start = home.run({"server", "start"}, {{"TESK_SERVICE_MANAGEMENT_REQUIRE_APPROVAL", "1"}});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err.rfind("Error: ", 0), 0u);
    // The variable was given to start alone, yet this later process still sees the pending state,
    // so the state is kept between runs. The stop below clears it again.
    auto status = home.run({"server", "status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err, "Error: Unknown status: 2\n");
    EXPECT_FALSE(fs::exists(home.socketPath()));
    EXPECT_EQ(home.run({"server", "stop"}).status, 0);
    EXPECT_EQ(home.run({"server", "status"}).out, "Service not registered\n");

    // A bundle without the launch agent.
    fs::path bare = home.path() / "Bare.app" / "Contents" / "MacOS";
    fs::create_directories(bare);
    // Only the program is copied, so this bundle has no launch agent beside it. Status then
    // reports the service as not found, which differs from the "not registered" of a complete
    // bundle.
    fs::copy_file(appBundle().cli, bare / "tesk-engine");
    auto missing = home.runWith(bare / "tesk-engine", {"server", "status"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: Service not found. Run 'tesk-engine server start' to register the service\n");
    auto cannotStart = home.runWith(bare / "tesk-engine", {"server", "start"});
    EXPECT_EQ(cannotStart.status, 1);
    EXPECT_NE(cannotStart.err.find("com.brenlow.tesk-engine.server.plist"), std::string::npos) << cannotStart.err;
}

// Adds nothing to its base; it gives these tests a suite name of their own, and each test still
// gets a fresh fixture with its own home.
class CLIImageWalk : public CLIServerTest {};

// A Copy of a pulled image makes its name a repository (a tag link and the
// content beside it): an import into that name is refused, never mixed in.
TEST_F(CLIImageWalk, AnImportIntoTheNameOfACopiedTaggedImageIsRefusedAndTheListStaysAsItWas) {
    RegistryHarness registry;
    const std::string remote = registry.hostPort() + "/tesk/base:v1";
    writeImageDirectory(home.path() / "source" / "base");
    // No name is given, so the image takes the last part of the path, "base", which the push then
    // uses.
    ASSERT_EQ(home.run({"image", "import", (home.path() / "source" / "base").string()}).status, 0);
    auto pushed = home.run({"image", "push", "--insecure", "base", remote});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    const fs::path exported = home.path() / "exported";
    // The export must come before the delete: it is the source of the import tried at the end. The
    // delete in turn makes the pull fetch the image from the registry.
    ASSERT_EQ(home.run({"image", "export", "base", exported.string()}).status, 0);
    ASSERT_EQ(home.run({"image", "delete", "base"}).status, 0);
    auto pulled = home.run({"image", "pull", "--insecure", remote});
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    auto copied = home.run({"image", "copy", remote, "trepo"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    // The listing is kept as raw text and compared whole after the refused import, so a changed,
    // added or lost entry would show.
    const auto before = home.run({"image", "list", "-o", "json"});
    ASSERT_EQ(before.status, 0) << before.err;

    auto imported = home.run({"image", "import", exported.string(), "trepo"});
    EXPECT_EQ(imported.status, 1) << imported.out;
    EXPECT_EQ(imported.err, "Error: Image " + (home.imageDir() / "trepo").string() + " exists\n");
    EXPECT_EQ(home.run({"image", "list", "-o", "json"}).out, before.out);
    // These are the files a plain import would have put directly into the directory, beside the
    // copy's tag link.
    for (const char* file : {"config.json", "disk.img"}) {
        EXPECT_FALSE(fs::exists(home.imageDir() / "trepo" / file)) << file;
    }
}

TEST_F(CLIImageWalk, ImportPushDeletePullListCopyExport) {
    RegistryHarness registry;
    const std::string remote = registry.hostPort() + "/tesk/base:v1";

    auto empty = home.run({"image", "list"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    // An empty store prints nothing in the table forms, not even a header, while JSON prints an
    // empty array so that a reader can still parse it.
    EXPECT_EQ(home.run({"image", "list", "-o", "wide"}).out, "");
    EXPECT_EQ(home.run({"image", "list", "-o", "json"}).out, "[]\n");

    writeImageDirectory(home.path() / "source" / "base");
    auto imported = home.run({"image", "import", (home.path() / "source" / "base").string()});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
    auto listed = home.run({"image", "list"});
    // One header line and one image. The trailing space in the prefix below keeps a longer name
    // such as "base2" from matching.
    ASSERT_EQ(splitLines(listed.out).size(), 2u) << listed.out;
    EXPECT_EQ(splitLines(listed.out)[1].rfind("base ", 0), 0u) << listed.out;

    auto pushed = home.run({"image", "push", "--insecure", "base", remote}, {{"CI", "true"}});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    auto pushLines = splitLines(pushed.out);
    // At least two lines are needed for the first and last to be different ones.
    ASSERT_GE(pushLines.size(), 2u);
    EXPECT_EQ(pushLines.front(), "Packing ...");
    EXPECT_EQ(pushLines.back(), "Image push progress: 100%");
    // With CI set, progress comes as plain lines; an escape character would mean that terminal
    // control codes were written.
    EXPECT_EQ(pushed.out.find('\x1b'), std::string::npos);

    auto deleted = home.run({"image", "delete", "base"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "Deleted image base\n");
    EXPECT_EQ(home.run({"image", "list"}).out, "");

    auto pulled = home.run({"image", "pull", "--insecure", remote}, {{"CI", "true"}});
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    auto pullLines = splitLines(pulled.out);
    ASSERT_GE(pullLines.size(), 2u) << pulled.out;
    EXPECT_EQ(pullLines.back(), "Successfully pulled image " + remote);
    // Checks every line except the last, which is the success message. Writing i + 1 < size avoids
    // subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < pullLines.size(); ++i)
        EXPECT_EQ(pullLines[i].rfind("Image pull progress: ", 0), 0u) << pullLines[i];

    // The content is already there, so the second pull prints one line and no progress.
    auto again = home.run({"image", "pull", "--insecure", remote});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Image already up to date\n");

    auto json = home.run({"image", "list", "-o", "json"});
    ASSERT_EQ(json.status, 0);
    auto parsed = nlohmann::json::parse(json.out);
    ASSERT_EQ(parsed.size(), 1u) << json.out;
    // The name has two colons, and only the last one starts the tag: host:5000/tesk/base:v1 is
    // listed as image host:5000/tesk/base with tag v1.
    EXPECT_EQ(parsed[0]["image"], registry.hostPort() + "/tesk/base");
    EXPECT_EQ(parsed[0]["tag"], "v1");
    std::string id = parsed[0]["imageID"];
    auto table = splitLines(home.run({"image", "list"}).out);
    ASSERT_EQ(table.size(), 2u);
    // Takes 12 characters after the last colon, or from the start if there is none:
    // "sha256:0123456789abcdef" gives "0123456789ab". The spaces around it in the search make sure
    // that the column holds exactly those 12.
    std::string shortID = id.substr(id.rfind(':') == std::string::npos ? 0 : id.rfind(':') + 1, 12);
    EXPECT_NE(table[1].find(" " + shortID + " "), std::string::npos) << table[1];
    EXPECT_EQ(table[0].rfind("IMAGE ", 0), 0u);

    const std::string copyName = registry.hostPort() + "/tesk/copy:v2";
    auto copied = home.run({"image", "copy", remote, copyName});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(copied.out, "Source image '" + remote + "' successfully copied to '" + copyName + "'\n");
    // A copy never replaces an existing name, even when the source is the same image.
    auto onto = home.run({"image", "copy", remote, copyName});
    EXPECT_EQ(onto.status, 1);
    EXPECT_EQ(onto.err, "Error: ALREADY_EXISTS: " + copyName + " already exists\n");
    // Deleting the copy leaves its source usable: the export further down still reads it.
    EXPECT_EQ(home.run({"image", "delete", copyName}).out, "Deleted image " + copyName + "\n");

    auto missing = home.run({"image", "delete", "nothing-here"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: INVALID_ARGUMENT: Image " + (home.imageDir() / "nothing-here").string() +
                               " does not exist\n");

    // Export into the working directory, the colons of the name made dashes.
    auto exported = home.run({"image", "export", remote});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The slashes of the name become directories, so host:5000/tesk/base:v1 is exported to
    // host-5000/tesk/base-v1 below the home.
    fs::path exportDir = home.path() / (registry.hostPort().substr(0, registry.hostPort().find(':')) + "-" +
                                        std::to_string(registry.port())) /
                         "tesk" / "base-v1";
    for (const char* file : {"image.aar", "config.json", "manifest.json"})
        EXPECT_TRUE(fs::exists(exportDir / file)) << exportDir / file;
    auto manifest = nlohmann::json::parse(readFile(exportDir / "manifest.json"));
    // 3 << 20 is 3145728 bytes, the full size of the disk and not that of the packed archive.
    EXPECT_EQ(manifest["diskSizeFull"], 3 << 20);

    auto reimported = home.run({"image", "import", exportDir.string(), "reimported"});
    ASSERT_EQ(reimported.status, 0) << reimported.err;
    // Closes the round trip: after push, pull, export and import the disk must equal the source
    // byte for byte.
    EXPECT_EQ(readFile(home.imageDir() / "reimported" / "disk.img"), readFile(home.path() / "source" / "base" / "disk.img"));
    auto split = home.run({"image", "split-configuration", "reimported"});
    EXPECT_EQ(split.status, 0) << split.err;
    EXPECT_EQ(split.out, "");

    auto badName = home.run({"image", "export", "Not A Name"});
    EXPECT_EQ(badName.status, 1);
    EXPECT_EQ(badName.err, "Error: Invalid image name: Not A Name\n");
    auto noImage = home.run({"image", "split-configuration", "absent"});
    EXPECT_EQ(noImage.status, 1);
    // A nested name would be written where no listing or start finds it.
    auto nested = home.run({"image", "import", exportDir.string(), "a/b/c"});
    EXPECT_EQ(nested.status, 1);
    EXPECT_EQ(nested.err, "Error: Invalid image name a/b/c: an imported image takes a name without \"/\" (or an absolute path)\n");
    // Not even the first directory of the nested name may exist, so the name is refused before
    // anything is created.
    EXPECT_FALSE(fs::exists(home.imageDir() / "a"));
    // An absolute path stays a place of its own.
    auto absolute = home.run({"image", "import", exportDir.string(), (home.path() / "elsewhere" / "img").string()});
    EXPECT_EQ(absolute.status, 0) << absolute.err;
    // The missing parent directory is created, and the image lands at the given path and not in
    // the image store.
    EXPECT_TRUE(fs::exists(home.path() / "elsewhere" / "img" / "disk.img"));
}

}  // namespace
}  // namespace tesk::test
