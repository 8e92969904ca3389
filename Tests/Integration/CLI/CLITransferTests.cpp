// The image commands against a scripted engine server: exact progress
// output, the requests they send, and how they treat the server's statuses.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLITestSupport.hpp"
#include "Integration/CLI/FakeEngine.hpp"
#include "api.pb.h"

namespace tesk::test {
namespace {

// Runs the real command-line program against a scripted engine and compares exit status, standard
// output and standard error with exact text. A test first makes a home, then a fake engine on it
// that holds canned answers by method path, and then runs commands while that engine is in scope.
// The engine also records the request bytes, which the tests parse back into protobuf messages to
// see what was sent. Progress output is checked twice: as raw bytes, where a line after the first
// begins with the cursor-up sequence held here, and as a tmux screen shows it.
const std::string up = std::string("\x1b[1A") + " \r";

// A line is printed when the percentage differs from the last one shown, not just when it grows.
// The second 0/100 adds nothing, 7/0 has no percentage and is passed over, 110/100 is shown as
// 110%, and 1999/2000 is 99.95, cut down to 99% and not rounded up.
TEST(CLITransfer, PullShowsEachNewPercentageAndTheRemoteName) {
    CLIHome home;
    FakeEngine engine(home, {{"/ImageService/Pull",
                              {{progress<ImagePullResponse>(0, 100), progress<ImagePullResponse>(0, 100),
                                progress<ImagePullResponse>(50, 100), progress<ImagePullResponse>(7, 0),
                                progress<ImagePullResponse>(110, 100), progress<ImagePullResponse>(1999, 2000)},
                               true}}});
    auto r = home.run({"image", "pull", "127.0.0.1:5000/tesk/base"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The cursor-up sequence stands before a progress line and not after it, so the first line has
    // none and the success message does not overwrite the last percentage.
    EXPECT_EQ(r.out, "Image pull progress: 0%\n" + up + "Image pull progress: 50%\n" + up + "Image pull progress: 110%\n" +
                         up + "Image pull progress: 99%\nSuccessfully pulled image 127.0.0.1:5000/tesk/base\n");

    // With CI set the same percentages come out as plain lines. The local name given here goes
    // into the request, while the closing message still names the remote image.
    auto ci = home.run({"image", "pull", "127.0.0.1:5000/tesk/base", "local-copy"}, {{"CI", "true"}});
    EXPECT_EQ(ci.out, "Image pull progress: 0%\nImage pull progress: 50%\nImage pull progress: 110%\n"
                      "Image pull progress: 99%\nSuccessfully pulled image 127.0.0.1:5000/tesk/base\n");

    // One engine served both runs, so the recorded requests stand in the order of the two
    // commands.
    auto requests = engine.requests("/ImageService/Pull");
    ASSERT_EQ(requests.size(), 2u);
    ImagePullRequest first, second;
    ASSERT_TRUE(first.ParseFromString(requests[0]));
    ASSERT_TRUE(second.ParseFromString(requests[1]));
    EXPECT_EQ(first.name(), "127.0.0.1:5000/tesk/base");
    // Optional values the user left out stay unset in the message, whereas the two switches are
    // sent explicitly as false. The presence checks come first because an unset bool would also
    // read as false.
    EXPECT_FALSE(first.has_local_name());
    EXPECT_FALSE(first.has_auth_config());
    ASSERT_TRUE(first.has_insecure());
    ASSERT_TRUE(first.has_clean_cache());
    EXPECT_FALSE(first.insecure());
    EXPECT_FALSE(first.clean_cache());
    EXPECT_EQ(second.local_name(), "local-copy");
}

TEST(CLITransfer, PullTreatsAlreadyExistsWithAMessageAsSuccess) {
    struct Case {
        int code;
        std::string details;
        int status;
        std::string out, err;
    };
    // The numbers are gRPC status codes: 5 is NOT_FOUND, 6 is ALREADY_EXISTS and 13 is INTERNAL.
    // Code 6 counts as success only if it brings a message, which then goes to standard output.
    // With no message the error ends after the code's name, without a colon.
    const Case cases[] = {
        {6, "Image already up to date", 0, "Image already up to date\n", ""},
        {6, "", 1, "", "Error: ALREADY_EXISTS\n"},
        {5, "Image not found", 1, "", "Error: NOT_FOUND: Image not found\n"},
        {13, "Insufficient space: 9.0G required, 1.0G available", 1, "",
         "Error: INTERNAL: Insufficient space: 9.0G required, 1.0G available\n"},
    };
    for (const auto& c : cases) {
        CLIHome home;
        FakeEngine engine(home, {{"/ImageService/Pull", {{}, true, c.code, c.details}}});
        auto r = home.run({"image", "pull", "127.0.0.1:5000/tesk/base:v1"});
        EXPECT_EQ(r.status, c.status) << c.details;
        EXPECT_EQ(r.out, c.out) << c.details;
        EXPECT_EQ(r.err, c.err) << c.details;
    }
}

// Unlike pull, push drops a percentage above 100, and it closes with a 100% line even if the
// engine did not report one.
TEST(CLITransfer, PushSkipsValuesAbove100AndEndsAt100) {
    struct Case {
        std::vector<std::pair<int64_t, int64_t>> messages;
        std::string out;
    };
    // With no messages, the packing line and the final 100% remain. After 0% and 80% the final
    // 100% is added by the program. In the third case 110% is dropped and 100% appears once,
    // although the engine reported it and the stream also ended there. A total of zero yields no
    // line.
    const Case cases[] = {
        {{}, "Packing ...\nImage push progress: 100%\n"},
        {{{0, 100}, {80, 100}}, "Packing ...\nImage push progress: 0%\n" + up + "Image push progress: 80%\n" + up +
                                    "Image push progress: 100%\n"},
        {{{110, 100}, {100, 100}}, "Packing ...\nImage push progress: 100%\n"},
        {{{0, 0}}, "Packing ...\nImage push progress: 100%\n"},
    };
    for (const auto& c : cases) {
        CLIHome home;
        std::vector<std::string> responses;
        // The pairs are current and total, so {80, 100} becomes a message worth 80%.
        for (auto [current, total] : c.messages) responses.push_back(progress<ImagePushResponse>(current, total));
        FakeEngine engine(home, {{"/ImageService/Push", {responses, true}}});
        auto r = home.run({"image", "push", "base", "127.0.0.1:5000/tesk/base:v1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// The engine sends one message and then ends the call with an error. What was already printed
// stays on standard output, the closing 100% is left out, and the error goes to standard error.
TEST(CLITransfer, PushFailingAfterTheCallOpenedHasPrintedPacking) {
    CLIHome home;
    FakeEngine engine(home, {{"/ImageService/Push",
                              {{progress<ImagePushResponse>(10, 100)}, true, 13, "Registry error: upload refused"}}});
    auto r = home.run({"image", "push", "--archive", "--insecure", "base", "127.0.0.1:5000/tesk/base:v1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Packing ...\nImage push progress: 10%\n");
    EXPECT_EQ(r.err, "Error: INTERNAL: Registry error: upload refused\n");
    auto requests = engine.requests("/ImageService/Push");
    ASSERT_EQ(requests.size(), 1u);
    ImagePushRequest request;
    ASSERT_TRUE(request.ParseFromString(requests[0]));
    EXPECT_EQ(request.local_name(), "base");
    EXPECT_EQ(request.remote_name(), "127.0.0.1:5000/tesk/base:v1");
    EXPECT_TRUE(request.archive());
    EXPECT_TRUE(request.insecure());
}

TEST(CLITransfer, CredentialsFromOptionsStandardInputOrEnvironment) {
    struct Case {
        std::vector<std::string> options;
        EnvChanges env;
        std::optional<std::string> input;
        // No value means that the request must carry no auth config at all, which differs from a
        // user name with an empty password.
        std::optional<std::pair<std::string, std::string>> auth;
    };
    // A typed password wins over the one in the environment. The newline that ends standard input
    // is not part of the password, so "from-stdin\n" is sent as "from-stdin". An explicitly empty
    // password is still sent along with its user name.
    const Case cases[] = {
        {{}, {}, std::nullopt, std::nullopt},
        {{"-u", "alice", "-p", "s3cret"}, {}, std::nullopt, std::pair<std::string, std::string>{"alice", "s3cret"}},
        {{"--username", "alice", "--password", ""}, {}, std::nullopt, std::pair<std::string, std::string>{"alice", ""}},
        {{"-u", "alice", "--password-stdin"}, {}, std::string("from-stdin\n"),
         std::pair<std::string, std::string>{"alice", "from-stdin"}},
        {{"-u", "alice"}, {{"TESK_ENGINE_REGISTRY_PASSWORD", "from-env"}}, std::nullopt,
         std::pair<std::string, std::string>{"alice", "from-env"}},
        {{"-u", "alice", "-p", "typed"}, {{"TESK_ENGINE_REGISTRY_PASSWORD", "from-env"}}, std::nullopt,
         std::pair<std::string, std::string>{"alice", "typed"}},
        // The environment alone is no attempt to authenticate.
        {{}, {{"TESK_ENGINE_REGISTRY_PASSWORD", "from-env"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        CLIHome home;
        // Both methods are scripted with no messages and a good status, so one engine serves the
        // pull and the push of a case.
        FakeEngine engine(home, {{"/ImageService/Pull", {{}, true}}, {"/ImageService/Push", {{}, true}}});
        for (const char* command : {"pull", "push"}) {
            std::vector<std::string> args{"image", command};
            args.insert(args.end(), c.options.begin(), c.options.end());
            // Push takes the local name before the remote one; pull gets by with the remote name.
            if (std::string(command) == "push") args.push_back("base");
            args.push_back("127.0.0.1:5000/tesk/base:v1");
            auto r = home.run(args, c.env, c.input);
            ASSERT_EQ(r.status, 0) << command << r.err;
            if (c.auth) {
                // The password must not show up in the output. Searching for an empty string would
                // match at position 0 and fail the check, so a byte that is not expected in the
                // output is searched for in its place.
                EXPECT_EQ(r.out.find(c.auth->second.empty() ? std::string("\x01") : c.auth->second), std::string::npos);
                EXPECT_EQ(r.err, "");
            }
        }
        auto pulls = engine.requests("/ImageService/Pull");
        auto pushes = engine.requests("/ImageService/Push");
        ASSERT_EQ(pulls.size(), 1u);
        ASSERT_EQ(pushes.size(), 1u);
        ImagePullRequest pull;
        ImagePushRequest push;
        ASSERT_TRUE(pull.ParseFromString(pulls[0]));
        ASSERT_TRUE(push.ParseFromString(pushes[0]));
        EXPECT_EQ(pull.has_auth_config(), c.auth.has_value());
        EXPECT_EQ(push.has_auth_config(), c.auth.has_value());
        if (c.auth) {
            EXPECT_EQ(pull.auth_config().username(), c.auth->first);
            EXPECT_EQ(pull.auth_config().password(), c.auth->second);
            EXPECT_EQ(push.auth_config().password(), c.auth->second);
        }
    }
}

// Space used and size are text that the engine has already formatted. Fixing them here keeps the
// widths of those two columns the same in the expected table.
ImageListItem item(std::string image, std::string tag, std::string id) {
    ImageListItem i;
    i.set_image(std::move(image));
    i.set_tag(std::move(tag));
    i.set_image_i_d(std::move(id));
    i.set_space_used("3.0 MB");
    i.set_size("40 GB");
    return i;
}

TEST(CLITransfer, ListRendersTablesAndJSON) {
    const std::string longID = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    ImageListResponse listed;
    *listed.add_list() = item("127.0.0.1:5000/tesk/base", "latest", longID);
    *listed.add_list() = item("old", "", "sha256:abc");
    CLIHome home;
    // The message is serialized and passed as hex, since its bytes are binary.
    FakeEngine engine(home, {{"/ImageService/List", {{hex(listed.SerializeAsString())}}}});
    // Columns are as wide as their longest cell: 24 characters for the first, and 5 for the last,
    // which is why SIZE has a trailing space. The ID loses its "sha256:" prefix and is cut to 12
    // digits; "abc" is shorter and stays whole. An empty tag leaves its column blank.
    const std::string table =
        "IMAGE                    TAG    IMAGE-ID     SPACE-USED SIZE \n"
        "127.0.0.1:5000/tesk/base latest 0123456789ab 3.0 MB     40 GB\n"
        "old                             abc          3.0 MB     40 GB\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"image", "list"},
                                                  {"image", "list", "-o", "table"},
                                                  {"image", "list", "--output", "wide"}}) {
        auto r = home.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, table);
    }
    // JSON carries the full ID, prefix included, where the table shortens it.
    auto json = home.run({"image", "list", "-o", "json"});
    EXPECT_EQ(json.status, 0);
    auto parsed = nlohmann::json::parse(json.out);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["imageID"], longID);
    EXPECT_EQ(parsed[0]["image"], "127.0.0.1:5000/tesk/base");
    // Slashes in image names must be written plainly and not as an escaped pair.
    EXPECT_EQ(json.out.find("\\/"), std::string::npos);
    // Key order is checked on the raw text, because the parsed object sorts its keys itself and
    // would hide a wrong order. The closing quote in the search keeps "image" from matching
    // "imageID".
    EXPECT_LT(json.out.find("\"image\""), json.out.find("\"imageID\""));
    EXPECT_LT(json.out.find("\"imageID\""), json.out.find("\"size\""));
    EXPECT_LT(json.out.find("\"size\""), json.out.find("\"spaceUsed\""));
    EXPECT_LT(json.out.find("\"spaceUsed\""), json.out.find("\"tag\""));
}

// No tag or registry is added to a short name, neither in the printed text nor in the request that
// is sent.
TEST(CLITransfer, CopyAndDeletePrintTheNamesAsTyped) {
    CLIHome home;
    FakeEngine engine(home, {{"/ImageService/Copy", {}}, {"/ImageService/Delete", {}}});
    auto copied = home.run({"image", "copy", "name", "other"});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(copied.out, "Source image 'name' successfully copied to 'other'\n");
    auto deleted = home.run({"image", "delete", "name"});
    EXPECT_EQ(deleted.status, 0);
    EXPECT_EQ(deleted.out, "Deleted image name\n");
    ImageCopyRequest copy;
    ASSERT_TRUE(copy.ParseFromString(engine.requests("/ImageService/Copy").at(0)));
    EXPECT_EQ(copy.source_image(), "name");
    EXPECT_EQ(copy.destination_image(), "other");
    ImageDeleteRequest del;
    ASSERT_TRUE(del.ParseFromString(engine.requests("/ImageService/Delete").at(0)));
    EXPECT_EQ(del.image_name(), "name");
}

// Blank lines are kept, so callers that want just the visible text have to filter them out.
std::vector<std::string> screenLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Runs a command inside a terminal (tmux) and returns what the screen shows
// once it has ended, and what it wrote.
struct TerminalRun {
    // The screen is the text after tmux has applied the cursor movements; the written part is the
    // raw output as tee copied it. Comparing both shows that lines were rewritten and not merely
    // missing.
    std::string screen, written;
    bool finished = false;
};

// The process id and a counter make the session name unique, and -L gives the run a tmux server of
// its own, so killing that server touches no other session. The environment is written into a
// script, where a missing value becomes an unset. Values stand in single quotes and so must not
// contain one. The script and output paths are fixed within the home, so runs on one home must
// follow one another.
TerminalRun runInTerminal(const CLIHome& home, const std::string& args, const EnvChanges& extra = {}) {
    static int runs = 0;
    std::string session = "tesk-cli-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
    auto script = home.path() / "terminal.sh";
    auto written = home.path() / "written.txt";
    std::string text;
    EnvChanges env = home.env();
    for (const auto& [k, v] : extra) env[k] = v;
    for (const auto& [k, v] : env) text += v ? "export " + k + "='" + *v + "'\n" : "unset " + k + "\n";
    // The exit line marks the end of the command for the polling below, and the sleep keeps the
    // session open long enough for its screen to be captured.
    text += "'" + appBundle().cli.string() + "' " + args + " | tee '" + written.string() + "'\necho \"exit=$?\"\nsleep 60\n";
    writeFile(script, text);
    TerminalRun run;
    // At 160 by 40 the longest expected line does not wrap, and the eleven progress lines of the
    // CI run fit without scrolling.
    auto started = runProcess(
        {"tmux", "-L", session, "new-session", "-d", "-s", session, "-x", "160", "-y", "40", "/bin/sh " + script.string()},
        EnvChanges{});
    if (started.status != 0) return run;
    // The screen is stored on each poll, so after a timeout the caller can still print the last
    // state.
    run.finished = eventually(
        [&] {
            run.screen = runProcess({"tmux", "-L", session, "capture-pane", "-p", "-t", session}, EnvChanges{}).out;
            return run.screen.find("exit=") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    // Ends the sleeping script at once, so a run does not last the extra minute.
    runProcess({"tmux", "-L", session, "kill-server"}, EnvChanges{});
    run.written = readFile(written);
    return run;
}

TEST(CLITransfer, ProgressLineIsRewrittenInPlaceInATerminal) {
    CLIHome home;
    std::vector<std::string> responses;
    // Steps of ten from 0 to 100 give eleven messages, each with a new percentage.
    for (int n = 0; n <= 100; n += 10) responses.push_back(progress<ImagePullResponse>(n, 100));
    FakeEngine engine(home, {{"/ImageService/Pull", {responses, true}}});

    auto terminal = runInTerminal(home, "image pull 127.0.0.1:5000/tesk/base");
    ASSERT_TRUE(terminal.finished) << terminal.screen;
    auto shown = screenLines(terminal.screen);
    std::vector<std::string> visible;
    // The capture may include the unused rows of the screen as blank lines, which do not count
    // here.
    for (const auto& l : shown)
        if (!l.empty()) visible.push_back(l);
    ASSERT_EQ(visible.size(), 3u) << terminal.screen;
    EXPECT_EQ(visible[0], "Image pull progress: 100%");
    EXPECT_EQ(visible[1], "Successfully pulled image 127.0.0.1:5000/tesk/base");
    EXPECT_EQ(visible[2], "exit=0");
    // Eleven lines were written, each after the first rewriting its predecessor.
    size_t rewrites = 0;
    for (size_t at = terminal.written.find(up); at != std::string::npos; at = terminal.written.find(up, at + 1)) ++rewrites;
    EXPECT_EQ(rewrites, 10u);

    // The same script is served again. With CI set nothing is rewritten, so the eleven lines stay
    // on the screen and no escape byte is written.
    auto ci = runInTerminal(home, "image pull 127.0.0.1:5000/tesk/base", {{"CI", "true"}});
    ASSERT_TRUE(ci.finished) << ci.screen;
    auto ciLines = screenLines(ci.screen);
    EXPECT_EQ(std::count_if(ciLines.begin(), ciLines.end(),
                            [](const std::string& l) { return l.rfind("Image pull progress: ", 0) == 0; }),
              11);
    EXPECT_EQ(ci.written.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tesk::test
