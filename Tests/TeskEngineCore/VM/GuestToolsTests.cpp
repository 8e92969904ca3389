// The guest-tools protocol between the machine core and the real simulated
// guest: mounts, metadata, the agent's announcement, repartition and the
// guest's faulty writes.

#include <future>

#include <gtest/gtest.h>

#include "Platform/Home/PlatformHome.hpp"
#include "Platform/Pasteboard/Pasteboard.hpp"
#include "RuntimeTestSupport.hpp"
#include "Support/CapturedLog.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Communicator/ClipboardWriter.hpp"
#include "TeskEngineCore/Foundation/Base64.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/VM/GuestRepartition.hpp"
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using namespace runtimetest;

class GuestToolsTest : public RuntimeTest {
protected:
    void TearDown() override {
        if (core) core->stop();
        core.reset();
        GuestRepartition::setTimeLimit(std::nullopt);
        RuntimeTest::TearDown();
    }

    void boot(const std::string& name, VMRuntimeConfiguration configuration) {
        core = makeCore(configuration);
        core->start(false);
        ASSERT_TRUE(waitUntilReady(name, *core->vmInstance()));
    }

    static bool received(const std::string& name, const std::string& action) {
        return waitForGuestEvent(name, [&](const json& e) {
            return e["event"] == "received" && e["message"].value("action", "") == action;
        });
    }

    static std::vector<json> receivedOf(const std::string& name, const std::string& action) {
        std::vector<json> out;
        for (const auto& m : receivedByGuest(name)) {
            if (m.value("action", "") == action) out.push_back(m);
        }
        return out;
    }

    std::shared_ptr<VirtualMachineCore> core;
};

TEST_F(GuestToolsTest, MountsGoOnlyToGuestsFromVenturaOn) {
    test::TempDir shared;
    struct Case {
        const char* name;
        json osVersion;  // null: the member is left out
        bool mounts;
        bool warning;
    };
    for (const auto& c : std::vector<Case>{{"v13", "13.0", true, false},
                                           {"v12", "12.6", false, true},
                                           {"none", nullptr, false, false},
                                           {"empty", "", false, false}}) {
        SCOPED_TRACE(c.name);
        setSettings({{"guest", {{"osVersion", c.osVersion}}}});
        auto configuration = makeInstalledBundle(c.name, "14.1");
        configuration.mounts = {Mount(shared.path().string(), "/Volumes/shared")};
        test::ScopedCapturedLog log;
        boot(c.name, configuration);
        ASSERT_TRUE(received(c.name, "vm_metadata"));  // answered after the announcement
        auto mounts = receivedOf(c.name, "vm_initialize");
        if (c.mounts) {
            ASSERT_EQ(mounts.size(), 1u);
            EXPECT_EQ(mounts[0], json::parse(R"({"action":"vm_initialize","data":[{"src":")" + shared.path().string() +
                                             R"(","dest":"/Volumes/shared","tag":"shared_tag0"}]})"));
        } else {
            EXPECT_TRUE(mounts.empty());
        }
        auto warnings = log.handler->messages(LogLevel::warning);
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                             "Mounts are not supported for os versions older than macOS Ventura"),
                  c.warning ? 1 : 0);
        EXPECT_EQ(core->communicators()[0]->type(), CommunicatorType::daemon);
        core->stop();
        core.reset();
    }
}

TEST_F(GuestToolsTest, TheOSVersionComesFromTheInstalledDisk) {
    test::TempDir shared;
    // 12.6 on the disk: no mounts; 13.0 on the disk: mounts.
    for (const auto& [name, version, expected] :
         std::vector<std::tuple<std::string, std::string, size_t>>{{"disk12", "12.6", 0}, {"disk13", "13.0", 1}}) {
        SCOPED_TRACE(name);
        auto configuration = makeInstalledBundle(name, version);
        configuration.mounts = {Mount(shared.path().string(), "/Volumes/shared")};
        boot(name, configuration);
        ASSERT_TRUE(received(name, "vm_metadata"));
        EXPECT_EQ(receivedOf(name, "vm_initialize").size(), expected);
        auto sent = guestEvents(name);
        auto announcement = std::find_if(sent.begin(), sent.end(), [](const json& e) {
            return e["event"] == "sent" && e["message"]["action"] == "vm_initialize";
        });
        ASSERT_NE(announcement, sent.end());
        EXPECT_EQ((*announcement)["message"]["response"]["vm_os_version"], version);
        core->stop();
        core.reset();
    }
}

TEST_F(GuestToolsTest, ThreeMountsWithTheMiddleOneMissingAreAllAnnounced) {
    test::TempDir shared;
    fs::create_directories(shared / "a");
    fs::create_directories(shared / "c");
    auto configuration = makeInstalledBundle("three");
    configuration.mounts = {Mount((shared / "a").string(), "/a"), Mount((shared / "b").string(), "/b", "own"),
                            Mount((shared / "c").string(), "/c")};
    boot("three", configuration);
    ASSERT_TRUE(received("three", "vm_initialize"));
    auto data = receivedOf("three", "vm_initialize")[0]["data"];
    ASSERT_EQ(data.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(data[i]["tag"], "shared_tag" + std::to_string(i));
        EXPECT_EQ(data[i]["dest"], std::string("/") + char('a' + i));
    }
    EXPECT_EQ(core->vmConfig().directorySharingDevices.size(), 2u);
}

TEST_F(GuestToolsTest, MetadataReplyCarriesTheNodeNameAndItems) {
    test::ScopedEnv env("DEFAULTNODE_NAME", "node-7");
    struct Case {
        const char* name;
        std::string metadata;  // the JSON text, sent in Base64
        json data;
        bool loadError;
    };
    const Case cases[] = {
        {"meta", R"({"items":[{"key":"team","value":"ci"},{"key":"slot","value":5},{"value":"no key"}]})",
         {{"tesk_node_name", "node-7"}, {"team", "ci"}, {"slot", "5"}}, false},
        // A number beyond a double is no metadata, yet the reply still goes.
        {"meta-huge", R"({"items":[{"key":"team","value":"ci"},{"key":"big","value":1e400}]})",
         {{"tesk_node_name", "node-7"}}, true},
        {"meta-syntax", R"({"items":[)", {{"tesk_node_name", "node-7"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = makeInstalledBundle(c.name);
        configuration.vmMetadata = base64Encode(c.metadata);
        test::ScopedCapturedLog log;
        boot(c.name, configuration);
        ASSERT_TRUE(received(c.name, "vm_metadata"));
        EXPECT_EQ(receivedOf(c.name, "vm_metadata")[0], (json{{"action", "vm_metadata"}, {"data", c.data}}));
        auto errors = log.handler->messages(LogLevel::error);
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [](const std::string& line) { return line.rfind("Failed to load: ", 0) == 0; }),
                  c.loadError ? 1 : 0);
        core->stop();
        core.reset();
    }
}

TEST_F(GuestToolsTest, TextThatIsNoUTF8NeverEndsTheProcess) {
    test::TempDir shared;
    const auto oddDirectory = shared / "dir\xfe";
    fs::create_directories(oddDirectory);
    {
        // The node name is always sent, its bad bytes replaced.
        test::ScopedEnv env("DEFAULTNODE_NAME", std::string("node\xff"));
        boot("odd-node", makeInstalledBundle("odd-node"));
        ASSERT_TRUE(received("odd-node", "vm_metadata"));
        EXPECT_EQ(receivedOf("odd-node", "vm_metadata")[0]["data"]["tesk_node_name"], "node\xEF\xBF\xBD");
        core->stop();
        core.reset();
    }
    {
        // A shared directory whose path is no text is announced with its bad
        // bytes replaced, beside the others.
        auto configuration = makeInstalledBundle("odd-mount", "14.1");
        configuration.mounts = {Mount(shared.path().string(), "/Volumes/plain"),
                                Mount(oddDirectory.string(), std::string("/Volumes/odd\xff"))};
        boot("odd-mount", configuration);
        ASSERT_TRUE(received("odd-mount", "vm_initialize"));
        const std::string replaced = (shared / "dir").string() + "\xEF\xBF\xBD";
        EXPECT_EQ(receivedOf("odd-mount", "vm_initialize")[0],
                  (json{{"action", "vm_initialize"},
                        {"data", json::array({{{"src", shared.path().string()}, {"dest", "/Volumes/plain"},
                                               {"tag", "shared_tag0"}},
                                              {{"src", replaced}, {"dest", "/Volumes/odd\xEF\xBF\xBD"},
                                               {"tag", "shared_tag1"}}})}}));
        ASSERT_TRUE(received("odd-mount", "vm_metadata"));
        core->stop();
        core.reset();
    }
    {
        // Host text that cannot be encoded is not sent; later text is.
        test::ScopedEnv env("TESK_CLIPBOARD_SHARING", "true");
        auto& pasteboard = platform::Pasteboard::general();
        boot("odd-clip", makeInstalledBundle("odd-clip"));
        ASSERT_TRUE(received("odd-clip", "clipboard_init"));
        ASSERT_TRUE(test::eventually([&] { return core->agentCommunicator() != nullptr; }, std::chrono::seconds(10)));
        pasteboard.setString("a\xff" "b");
        ASSERT_TRUE(test::eventually([] { return ClipboardWriter::shared().currentText() == "a\xff" "b"; },
                                     std::chrono::seconds(10)));
        pasteboard.setString("after the odd text");
        ASSERT_TRUE(test::eventually([&] { return !receivedOf("odd-clip", "clipboard").empty(); },
                                     std::chrono::seconds(10)));
        for (const auto& m : receivedOf("odd-clip", "clipboard"))
            EXPECT_EQ(m["data"]["clipboard"], "after the odd text");
    }
}

TEST_F(GuestToolsTest, AgentLearnsWhetherClipboardSharingIsOn) {
    struct Case {
        std::optional<std::string> sharing;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{{"true", true}, {"TRUE", false}, {std::nullopt, false}}) {
        SCOPED_TRACE(c.sharing.value_or("unset"));
        test::ScopedEnv env("TESK_CLIPBOARD_SHARING", c.sharing);
        const std::string name = "agent-" + c.sharing.value_or("unset");
        boot(name, makeInstalledBundle(name));
        if (!c.sharing || *c.sharing != "true") {
            // One port: the agent announces itself on it by hand.
            EXPECT_EQ(guestCommand(name, {{"command", "send"},
                                          {"message", {{"type", "agent"}, {"message", "m"}, {"action", "agent_init"}}}})["ok"],
                      true);
        }
        ASSERT_TRUE(received(name, "clipboard_init"));
        auto reply = receivedOf(name, "clipboard_init");
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0], json({{"action", "clipboard_init"}, {"data", c.expected}}));
        if (c.expected) {
            EXPECT_EQ(core->communicators().size(), 2u);
            EXPECT_TRUE(test::eventually([&] { return core->agentCommunicator() == core->communicators()[1]; },
                                         std::chrono::seconds(10)));
            // The two channels are read independently.
            EXPECT_TRUE(test::eventually([&] { return core->daemonCommunicator() == core->communicators()[0]; },
                                         std::chrono::seconds(10)));
        }
        core->stop();
        core.reset();
    }
}

struct Outcome {
    std::exception_ptr error;
    std::optional<GuestRepartition::Response> response;
};

class RepartitionWaiter {
public:
    GuestRepartition::CompletionHandler handler() {
        return [this](std::exception_ptr error, std::optional<GuestRepartition::Response> response) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back({error, response});
            cv_.notify_all();
        };
    }
    std::vector<Outcome> waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return outcomes_.size() >= count; });
        return outcomes_;
    }
    std::vector<Outcome> now() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Outcome> outcomes_;
};

TEST_F(GuestToolsTest, RepartitionTakesOnlyAnExactSuccess) {
    struct Case {
        std::string name;
        std::string message;
        int replies;
        std::string result;
    };
    for (const auto& c : std::vector<Case>{{"exact", "Success", 1, "Success"},
                                           {"lower", "success", 1, "Failed"},
                                           {"twice", "Success", 2, "Success"}}) {
        SCOPED_TRACE(c.name);
        setSettings({{"guest", {{"repartitionMessage", c.message}, {"repartitionReplies", c.replies}}}});
        boot(c.name, makeInstalledBundle(c.name));
        RepartitionWaiter waiter;
        core->repartition(80, waiter.handler());
        auto outcomes = waiter.waitFor(1);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0].error);
        ASSERT_TRUE(outcomes[0].response);
        EXPECT_EQ((*outcomes[0].response)["result"], c.result);
        ASSERT_TRUE(received(c.name, "vm_repartition"));
        EXPECT_EQ(receivedOf(c.name, "vm_repartition")[0],
                  json::parse(R"({"action":"vm_repartition","data":{"diskSizeGB":"80"}})"));
        if (c.replies == 2) {
            // The second answer has arrived once a later message round-trips.
            ASSERT_TRUE(waitForGuestEvent(c.name, [](const json& e) {
                return e["event"] == "sent" && e["message"]["action"] == "vm_repartition";
            }));
            EXPECT_EQ(guestCommand(c.name, {{"command", "send"},
                                            {"message", {{"type", "t"}, {"message", "m"}, {"action", "vm_metadata"}}}})["ok"],
                      true);
            ASSERT_TRUE(test::eventually([&] { return receivedOf(c.name, "vm_metadata").size() == 2; },
                                         std::chrono::seconds(10)));
            EXPECT_EQ(waiter.now().size(), 1u);
        }
        core->stop();
        core.reset();
    }
}

TEST_F(GuestToolsTest, UnansweredAndReplacedRepartitionsFail) {
    GuestRepartition::setTimeLimit(std::chrono::milliseconds(300));
    setSettings({{"guest", {{"repartitionReplies", 0}}}});
    boot("silent", makeInstalledBundle("silent"));

    RepartitionWaiter first, second;
    core->repartition(60, first.handler());
    core->repartition(70, second.handler());
    auto replaced = first.waitFor(1);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ((*replaced[0].response)["result"], "Failed");
    // The guest answers the newer request by hand.
    EXPECT_EQ(guestCommand("silent", {{"command", "send"},
                                      {"message", {{"type", "t"}, {"message", "Success"}, {"action", "vm_repartition"}}}})["ok"],
              true);
    auto answered = second.waitFor(1);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ((*answered[0].response)["result"], "Success");

    RepartitionWaiter never;
    core->repartition(90, never.handler());
    auto timedOut = never.waitFor(1);
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_EQ((*timedOut[0].response)["result"], "Failed");
    EXPECT_EQ((*timedOut[0].response)["message"], "Failed to repartition VM");
}

TEST_F(GuestToolsTest, RepartitionWithoutADaemonChannelFailsAtOnce) {
    test::ScopedEnv env("TESK_CLIPBOARD_SHARING", "true");
    setSettings({{"guest", {{"tools", false}}}});
    boot("no-daemon", makeInstalledBundle("no-daemon"));
    RepartitionWaiter waiter;
    core->repartition(80, waiter.handler());
    auto outcomes = waiter.now();  // called before repartition returned
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].error);
    EXPECT_EQ(*outcomes[0].response,
              (GuestRepartition::Response{{"result", "Failed"}, {"message", "Failed to repartition VM"}}));
    EXPECT_TRUE(receivedByGuest("no-daemon").empty());
}

TEST_F(GuestToolsTest, FaultyGuestWritesAreStillUnderstood) {
    for (const auto& fault : {"splitWrites", "twoPerWrite", "garbageFirst"}) {
        SCOPED_TRACE(fault);
        setSettings({{"guest", {{"faults", {{fault, true}, {"splitDelayMs", 30}}}}}});
        const std::string name = std::string("fault-") + fault;
        boot(name, makeInstalledBundle(name));
        // Both the announcement and the metadata request were answered.
        ASSERT_TRUE(received(name, "vm_metadata"));
        ASSERT_TRUE(received(name, "vm_initialize"));
        RepartitionWaiter waiter;
        core->repartition(50, waiter.handler());
        auto outcomes = waiter.waitFor(1);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ((*outcomes[0].response)["result"], "Success");
        core->stop();
        core.reset();
    }
}

TEST_F(GuestToolsTest, TheGuestScriptComesFromTheSettingsFile) {
    platform::VZSettings::setOverride(std::nullopt);
    fs::create_directories(platform::platformHome());
    test::writeFile(platform::platformHome() / "virtualization.json",
                    R"({"guest":{"toolsVersion":"2.5.1","requestMetadata":false}})");
    boot("scripted", makeInstalledBundle("scripted"));
    ASSERT_TRUE(waitForGuestEvent("scripted", [](const json& e) {
        return e["event"] == "sent" && e["message"]["response"]["tools_version"] == "2.5.1";
    }));
    for (const auto& e : guestEvents("scripted")) {
        if (e["event"] == "sent") {
            EXPECT_NE(e["message"]["action"], "vm_metadata");
        }
    }
}

TEST_F(GuestToolsTest, ClipboardTextTravelsBothWaysWithoutEcho) {
    test::ScopedEnv env("TESK_CLIPBOARD_SHARING", "true");
    auto& pasteboard = platform::Pasteboard::general();
    pasteboard.setString("copied before the agent");
    boot("clip", makeInstalledBundle("clip"));
    ASSERT_TRUE(received("clip", "clipboard_init"));
    ASSERT_TRUE(test::eventually([&] { return core->agentCommunicator() != nullptr; }, std::chrono::seconds(10)));

    pasteboard.setString("host text 1");
    ASSERT_TRUE(received("clip", "clipboard"));
    auto sent = receivedOf("clip", "clipboard");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], json::parse(R"({"action":"clipboard","data":{"clipboard":"host text 1"}})"));

    EXPECT_EQ(guestCommand("clip", {{"command", "clipboard"}, {"text", "guest text 1"}})["ok"], true);
    ASSERT_TRUE(test::eventually([&] { return pasteboard.stringForType(platform::Pasteboard::Type::string) == "guest text 1"; },
                                 std::chrono::seconds(10)));
    // A later host copy goes out; the guest's own text never came back.
    pasteboard.setString("host text 2");
    ASSERT_TRUE(test::eventually([&] { return receivedOf("clip", "clipboard").size() == 2; }, std::chrono::seconds(10)));
    for (const auto& m : receivedOf("clip", "clipboard")) {
        EXPECT_NE(m["data"]["clipboard"], "guest text 1");
        EXPECT_NE(m["data"]["clipboard"], "copied before the agent");
    }
}

}  // namespace
}  // namespace tesk
