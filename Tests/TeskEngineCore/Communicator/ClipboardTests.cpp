// Clipboard sharing against another process on the data home's pasteboard.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Pasteboard/Pasteboard.hpp"
#include "Support/CapturedLog.hpp"
#include "TeskEngineCore/Communicator/ClipboardListener.hpp"
#include "TeskEngineCore/Communicator/ClipboardWriter.hpp"
#include "TeskEngineCore/Communicator/GuestLinkTestSupport.hpp"
#include "TeskEngineCore/VM/SerialPortConfigurator.hpp"

namespace tesk {
namespace {

using nlohmann::json;
using platform::Pasteboard;

// What the pasteboard tool's "show" command printed, split into its parts.
struct PasteboardView {
    int64_t changeCount = 0;
    std::string types;
    std::string text;
};

// Another application of the host: copies and shows through its own process.
void otherProcess(const std::vector<std::string>& args) {
    // The tool runs in its own process, so the code under test has to notice the change through
    // the shared pasteboard. A failed ASSERT leaves this helper but not the test that called it.
    std::vector<std::string> argv{TESK_PASTEBOARD_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = test::runProcess(argv);
    ASSERT_EQ(result.status, 0) << result.err;
}

PasteboardView show() {
    auto result = test::runProcess({TESK_PASTEBOARD_TOOL, "show"});
    EXPECT_EQ(result.status, 0) << result.err;
    PasteboardView view;
    // The output is the change count, a line of types, and then the text, which may itself contain
    // line breaks. From "3\nstring \nhi" come 3, "string " and "hi"; the types keep their trailing
    // space, which the tests compare too.
    auto first = result.out.find('\n');
    auto second = result.out.find('\n', first + 1);
    view.changeCount = std::stoll(result.out.substr(0, first));
    view.types = result.out.substr(first + 1, second - first - 1);
    view.text = result.out.substr(second + 1);
    return view;
}

// The JSON library sorts object keys and dumps without spaces, so this is the exact text to
// compare with.
std::string hostMessage(const std::string& text) {
    return json{{"action", "clipboard"}, {"data", {{"clipboard", text}}}}.dump();
}

json guestClipboard(const std::string& text) {
    return {{"type", "t"}, {"message", "m"}, {"action", "clipboard"}, {"response", {{"clipboard_contents", text}}}};
}

// The machine core as the listener sees it: something with an agent channel.
struct FakeCore {
    std::shared_ptr<Communicator> channel;
    std::shared_ptr<Communicator> agentCommunicator() const {
        // Gives no channel until the guest has announced itself as the agent, which is how a test
        // controls when sharing may begin.
        return channel->type() == CommunicatorType::agent ? channel : nullptr;
    }
};

struct Sharing {
    Sharing()
        : env("TESK_CLIPBOARD_SHARING", std::string("true")),
          core(std::make_shared<FakeCore>(FakeCore{Communicator::create()})),
          guest(core->channel, false),
          dispatcher(SerialPortConfigurator::create(VMRuntimeConfiguration("clip"), {}, core->channel)),
          listener(std::weak_ptr<FakeCore>(core)) {}

    // Reading the reply also removes it from the pipe, so that a later pass() returns just what
    // the listener sent.
    void announceAgent() {
        guest.write(json{{"type", "t"}, {"message", "m"}, {"action", "agent_init"}}.dump());
        EXPECT_EQ(guest.readSent(), R"({"action":"clipboard_init","data":true})");
    }
    // What one pass of the loop sent to the guest.
    std::string pass() {
        // Runs the loop body by hand, so no test has to wait for a polling interval. An empty
        // result means nothing was sent.
        EXPECT_TRUE(listener.pollOnce());
        return guest.readSent();
    }
    void guestCopies(const std::string& text) {
        guest.write(guestClipboard(text).dump());
        // Waits for the writer, so that a following show() sees the outcome.
        ClipboardWriter::shared().drain();
    }

    // Members are built in this order: the log capture before the channel that logs to it, the
    // sharing switch before the dispatcher and listener. The listener gets a weak pointer, leaving
    // this struct the owner of the core.
    test::ScopedCapturedLog log;
    test::ScopedEnv env;
    std::shared_ptr<FakeCore> core;
    guestlinktest::GuestSide guest;
    std::shared_ptr<SerialPortConfigurator> dispatcher;
    ClipboardListener listener;
};

TEST(Clipboard, HostTextIsSentOnce) {
    Sharing s;
    s.announceAgent();
    otherProcess({"copy-text", "host text one"});
    EXPECT_EQ(s.pass(), hostMessage("host text one"));
    EXPECT_EQ(s.pass(), "");
    otherProcess({"copy-text", "host text one"});  // copied again: a new change, same text
    EXPECT_EQ(s.pass(), "");
}

TEST(Clipboard, TextCopiedBeforeTheAgentAnnouncedItselfIsNeverSent) {
    Sharing s;
    otherProcess({"copy-text", "too early"});
    EXPECT_EQ(s.pass(), "");
    s.announceAgent();
    // The early text is still on the pasteboard, but the pass before the announcement has already
    // used up that change.
    EXPECT_EQ(s.pass(), "");
    otherProcess({"copy-text", "in time"});
    EXPECT_EQ(s.pass(), hostMessage("in time"));
}

TEST(Clipboard, ImagesAreIgnoredAndStyledTextKeepsItsStyle) {
    Sharing s;
    s.announceAgent();
    otherProcess({"copy-image"});
    EXPECT_EQ(s.pass(), "");
    otherProcess({"copy-rich", "styled words", "{\\rtf1 {\\b styled} words}"});
    auto before = show();
    EXPECT_EQ(s.pass(), hostMessage("styled words"));
    auto after = show();
    EXPECT_EQ(after.types, "string rtf ");
    // The count rises with each write, so an equal count proves that the listener only read.
    // Writing the plain text back would have lost the rtf type.
    EXPECT_EQ(after.changeCount, before.changeCount) << "the pasteboard was rewritten";
}

TEST(Clipboard, GuestTextReachesThePasteboardWithoutEcho) {
    Sharing s;
    s.announceAgent();
    s.guestCopies("from the guest");
    auto view = show();
    EXPECT_EQ(view.text, "from the guest");
    EXPECT_EQ(view.types, "string ");
    // The guest's text raised the change count like a host copy would, yet it must not be sent
    // back to where it came from.
    EXPECT_EQ(s.pass(), "");
    // Empty guest text changes nothing.
    s.guestCopies("");
    EXPECT_EQ(show().changeCount, view.changeCount);
}

TEST(Clipboard, GuestTextIsTakenOnlyWithSharingOnAndFromTheAgent) {
    Sharing s;
    otherProcess({"copy-text", "host keeps this"});
    auto before = show();
    s.guestCopies("not from an agent");  // the channel has no role yet
    EXPECT_EQ(show().changeCount, before.changeCount);
    s.announceAgent();
    {
        // Removes the variable for this block only. The text is refused although sharing was on
        // when the dispatcher was built, so the switch is consulted later than construction.
        test::ScopedEnv off("TESK_CLIPBOARD_SHARING", std::nullopt);
        s.guestCopies("sharing is off");
        EXPECT_EQ(show().changeCount, before.changeCount);
    }
    s.guestCopies("now it counts");
    EXPECT_EQ(show().text, "now it counts");
}

TEST(Clipboard, ClipboardTextIsNeverLogged) {
    Sharing s;
    s.announceAgent();
    // Both texts share the prefix "secret-", so one search of the log covers both directions.
    otherProcess({"copy-text", "secret-host-words"});
    s.pass();
    s.guestCopies("secret-guest-words");
    std::string all = s.log.handler->all();
    EXPECT_EQ(all.find("secret-"), std::string::npos) << all;
}

TEST(Clipboard, TheLoopEndsWithTheMachineCore) {
    Sharing s;
    EXPECT_TRUE(s.listener.pollOnce());
    // Drops the owning pointer. The channel itself lives on through the guest side, so it is the
    // missing core that ends the loop.
    s.core.reset();
    EXPECT_FALSE(s.listener.pollOnce());
}

TEST(Pasteboard, ChangeCountGrowsAcrossProcesses) {
    auto start = Pasteboard::general().changeCount();
    otherProcess({"copy-text", "a"});
    Pasteboard::general().setString("b");
    otherProcess({"copy-image"});
    // Counted from the starting value, since earlier tests may have used the pasteboard. One write
    // from this process between two from others gives exactly three.
    EXPECT_EQ(Pasteboard::general().changeCount(), start + 3);
    // The image replaced the earlier content as a whole, so no text is left beside it.
    EXPECT_EQ(Pasteboard::general().stringForType(Pasteboard::Type::string), std::nullopt);
    EXPECT_TRUE(Pasteboard::general().dataForType(Pasteboard::Type::png));
}

}  // namespace
}  // namespace tesk
