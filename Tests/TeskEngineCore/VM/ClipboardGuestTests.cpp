// Clipboard sharing between the real simulated guest and another process on
// the host's pasteboard, through the machine core's own listener.

#include <gtest/gtest.h>

#include "Platform/Pasteboard/Pasteboard.hpp"
#include "RuntimeTestSupport.hpp"
#include "Support/CapturedLog.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Communicator/ClipboardWriter.hpp"
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"

namespace tesk {
namespace {

using namespace runtimetest;
using namespace std::chrono_literals;

void hostCopies(const std::string& text) {
    auto result = test::runProcess({TESK_PASTEBOARD_TOOL, "copy-text", text});
    ASSERT_EQ(result.status, 0) << result.err;
}

std::string hostPasteboardText() {
    auto result = test::runProcess({TESK_PASTEBOARD_TOOL, "show"});
    auto second = result.out.find('\n', result.out.find('\n') + 1);
    return second == std::string::npos ? "" : result.out.substr(second + 1);
}

std::vector<std::string> clipboardTextsReceived(const std::string& name) {
    std::vector<std::string> texts;
    for (const auto& m : receivedByGuest(name))
        if (m.value("action", "") == "clipboard") texts.push_back(m["data"].value("clipboard", ""));
    return texts;
}

class ClipboardGuestTest : public RuntimeTest {
protected:
    void TearDown() override {
        if (core) core->stop();
        core.reset();
        RuntimeTest::TearDown();
    }
    std::shared_ptr<VirtualMachineCore> core;
};

TEST_F(ClipboardGuestTest, TextTravelsBothWaysOnceAndNeverEarly) {
    test::ScopedCapturedLog log;
    test::ScopedEnv sharing("TESK_CLIPBOARD_SHARING", std::string("true"));
    const std::string name = "clipboard-guest";
    auto configuration = makeInstalledBundle(name);
    hostCopies("copied before the agent");
    core = makeCore(configuration);
    // The listener has seen the early text before the guest can announce itself.
    ASSERT_TRUE(test::eventually([] { return ClipboardWriter::shared().currentText() == "copied before the agent"; }, 10s));
    core->start(false);
    ASSERT_TRUE(waitUntilReady(name, *core->vmInstance()));
    ASSERT_TRUE(test::eventually([&] { return core->agentCommunicator() != nullptr; }, 10s));

    // Guest to host: the pasteboard gets the text and nothing is echoed.
    EXPECT_EQ(guestCommand(name, {{"command", "clipboard"}, {"text", "copied in the guest"}})["ok"], true);
    ASSERT_TRUE(test::eventually([] { return hostPasteboardText() == "copied in the guest"; }, 10s));

    // Host to guest, once, by the machine core's own polling loop.
    hostCopies("copied on the host");
    ASSERT_TRUE(waitForGuestEvent(name, [](const json& e) {
        return e["event"] == "received" && e["message"].value("action", "") == "clipboard";
    }));
    hostCopies("copied on the host");
    hostCopies("copied again on the host");
    ASSERT_TRUE(test::eventually([&] { return clipboardTextsReceived(name).size() >= 2; }, 10s));
    EXPECT_EQ(clipboardTextsReceived(name),
              (std::vector<std::string>{"copied on the host", "copied again on the host"}));

    std::string all = log.handler->all();
    EXPECT_EQ(all.find("copied"), std::string::npos) << all;
}

}  // namespace
}  // namespace tesk
