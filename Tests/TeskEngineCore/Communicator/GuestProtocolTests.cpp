// The guest-tools protocol's host side, driven through a real channel: the
// guest's messages go into its pipe and the replies are read from the other.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support/CapturedLog.hpp"
#include "TeskEngineCore/Communicator/GuestLinkTestSupport.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/Contracts.hpp"
#include "TeskEngineCore/VM/GuestRepartition.hpp"
#include "TeskEngineCore/VM/SerialPortConfigurator.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Takes the list by value and returns a tagged copy, so the caller's mounts stay untagged. Mount i
// gets "shared_tag" plus i, which is where the shared_tag0 and shared_tag1 in the expected replies
// come from.
std::vector<Mount> tagged(std::vector<Mount> mounts) {
    for (size_t i = 0; i < mounts.size(); ++i) mounts[i].tag = "shared_tag" + std::to_string(i);
    return mounts;
}

// Puts a real dispatcher on a real channel with the test playing the guest. The guest side is
// built with record set to false, so it registers no message callback of its own on the channel.
// The dispatcher gets its mounts twice: untagged inside the configuration and tagged as a separate
// argument.
struct Dispatcher {
    explicit Dispatcher(std::optional<CommunicatorType> role = std::nullopt, std::vector<Mount> mounts = {},
                        std::optional<std::string> vmMetadata = std::nullopt)
        : channel(Communicator::create(role)), guest(channel, false) {
        VMRuntimeConfiguration config("protocol-vm");
        config.vmMetadata = std::move(vmMetadata);
        config.mounts = mounts;
        dispatcher = SerialPortConfigurator::create(config, tagged(mounts), channel);
    }
    // Sends one guest message and returns the host's reply text (empty: none).
    std::string exchange(const json& guestMessage) {
        // The write returns once the channel's count of read bytes covers this message, and
        // readSent flushes queued sends before it polls without waiting. That order is what lets
        // an empty string mean "no reply" instead of "not yet".
        guest.write(guestMessage.dump());
        return guest.readSent();
    }
    std::vector<std::string> lines(LogLevel level) const { return log.handler->messages(level); }

    // Members are built in declaration order and destroyed in reverse. Being first, the capture is
    // in place before the channel exists and ends after the dispatcher and channel members are
    // gone.
    test::ScopedCapturedLog log;
    // Must stay above guest, whose initializer reads this member.
    std::shared_ptr<Communicator> channel;
    guestlinktest::GuestSide guest;
    std::shared_ptr<SerialPortConfigurator> dispatcher;
};

// Without a response the member is left out of the JSON altogether, which keeps "no response"
// distinct from an empty response object. Both forms appear among the cases below.
json guestMessage(const std::string& action, std::optional<json> response = std::nullopt,
                  const std::string& message = "m") {
    json m = {{"type", "t"}, {"message", message}, {"action", action}};
    if (response) m["response"] = *response;
    return m;
}

// One guest report and what the host should do with it. The reply may hold the placeholder $DIR,
// which the test swaps for the real directory at run time because the temporary path differs
// between machines.
struct InitializeCase {
    const char* name;
    std::optional<json> response;
    std::string reply;  // expected host reply text
    bool venturaWarning;
};

class VMInitializeTest : public ::testing::TestWithParam<InitializeCase> {};

// The channel starts without a role and must be the daemon afterwards in every case, including
// those that get no reply. The second mount names a source that is not created here and a relative
// destination; both must come back unchanged, so the reply does not depend on the source existing.
TEST_P(VMInitializeTest, MakesTheChannelTheDaemonAndAnswersWithMountsFromVentura) {
    const auto& c = GetParam();
    auto dir = std::filesystem::temp_directory_path() / "guest-protocol-mounts";
    std::filesystem::create_directories(dir);
    Dispatcher d(std::nullopt, {Mount(dir.string(), "/Users/admin/a"), Mount("/no/such/dir", "b")});
    std::string reply = d.exchange(guestMessage("vm_initialize", c.response));
    std::string expected = c.reply;
    // Replaces the four characters of $DIR. Cases that expect no reply have no placeholder and
    // pass through untouched.
    if (auto at = expected.find("$DIR"); at != std::string::npos) expected.replace(at, 4, dir.string());
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(d.channel->type(), CommunicatorType::daemon);
    auto warnings = d.lines(LogLevel::warning);
    // The count is checked in both directions, so an unexpected warning fails the cases that
    // should be silent.
    EXPECT_EQ(warnings.size(), c.venturaWarning ? 1u : 0u);
    if (c.venturaWarning) {
        EXPECT_EQ(warnings[0], "Mounts are not supported for os versions older than macOS Ventura");
    }
}

// Compared as text, not as parsed JSON, so member order and the lack of white space count: action
// before data, and dest, src, tag within a mount. The two tags follow the order in which the
// mounts were given.
const std::string kMountsReply =
    R"({"action":"vm_initialize","data":[{"dest":"/Users/admin/a","src":"$DIR","tag":"shared_tag0"},)"
    R"({"dest":"b","src":"/no/such/dir","tag":"shared_tag1"}]})";

// The version decides the outcome: 13.0 and 14.1 get the mounts, while 12.6 gets a warning and no
// reply. A report without a usable version gets neither, so it must not be treated as an old
// system.
INSTANTIATE_TEST_SUITE_P(
    Protocol, VMInitializeTest,
    ::testing::Values(InitializeCase{"Ventura", json{{"vm_os_version", "13.0"}, {"tools_version", "1.2"}}, kMountsReply, false},
                      InitializeCase{"Sonoma", json{{"vm_os_version", "14.1"}}, kMountsReply, false},
                      InitializeCase{"Monterey", json{{"vm_os_version", "12.6"}}, "", true},
                      InitializeCase{"EmptyVersion", json{{"vm_os_version", ""}}, "", false},
                      InitializeCase{"NoVersion", json{{"tools_version", "1.2"}}, "", false},
                      InitializeCase{"NoResponse", std::nullopt, "", false},
                      InitializeCase{"EmptyResponse", json::object(), "", false}),
    [](const auto& info) { return info.param.name; });

// With no mounts the reply still carries data as an empty list; the member is not dropped. The
// version here has no minor part, and "14" must be accepted as well.
TEST(Protocol, VMInitializeWithoutSharedDirectoriesSendsAnEmptyList) {
    Dispatcher d;
    EXPECT_EQ(d.exchange(guestMessage("vm_initialize", json{{"vm_os_version", "14"}})),
              R"({"action":"vm_initialize","data":[]})");
}

TEST(Protocol, VMInitializeLogsTheToolsVersion) {
    Dispatcher d;
    d.exchange(guestMessage("vm_initialize", json{{"vm_os_version", "14"}, {"tools_version", "0.9"}}));
    // Searched for instead of compared as a whole, so other lines at info level do not disturb the
    // test.
    auto info = d.lines(LogLevel::info);
    EXPECT_NE(std::find(info.begin(), info.end(), "Tesk VM tools version : 0.9"), info.end());
}

// Sharing is on just for the exact text "true"; "TRUE", "1" and an unset variable give false. Each
// round builds a fresh dispatcher on a daemon channel, because agent_init changes the channel's
// role to agent and would otherwise affect the next round.
TEST(Protocol, AgentInitAnswersWhetherSharingIsOn) {
    struct Case {
        std::optional<std::string> env;
        bool on;
    };
    for (const auto& c : {Case{std::nullopt, false}, Case{"TRUE", false}, Case{"1", false}, Case{"true", true}}) {
        test::ScopedEnv env("TESK_CLIPBOARD_SHARING", c.env);
        Dispatcher d(CommunicatorType::daemon);
        EXPECT_EQ(d.exchange(guestMessage("agent_init")),
                  std::string(R"({"action":"clipboard_init","data":)") + (c.on ? "true" : "false") + "}")
            << c.env.value_or("(unset)");
        EXPECT_EQ(d.channel->type(), CommunicatorType::agent);
    }
}

std::string base64(const std::string& text) { return coding::base64Encode(std::vector<uint8_t>(text.begin(), text.end())); }

// A case without a log line expects silence at both warning and error level, not merely an
// unchecked log.
struct MetadataCase {
    const char* name;
    std::optional<std::string> vmMetadata;
    json data;                       // the reply's data besides the node name "node-1"
    std::optional<std::string> log;  // a line expected at warning or error level (prefix)
};

class VMMetadataTest : public ::testing::TestWithParam<MetadataCase> {};

// The reply is parsed before comparing, so member order does not matter here, unlike in the mounts
// test. Bad metadata must still be answered with the node name; the failure shows up in the log
// alone.
TEST_P(VMMetadataTest, AnswersTheNodeNameAndTheItems) {
    const auto& c = GetParam();
    test::ScopedEnv env("DEFAULTNODE_NAME", std::string("node-1"));
    Dispatcher d(std::nullopt, {}, c.vmMetadata);
    json reply = json::parse(d.exchange(guestMessage("vm_metadata")));
    json expected = c.data;
    // Added only when the case does not name the key itself. That lets ItemReplacesTheNodeName
    // expect "own" in place of "node-1".
    if (!expected.contains("tesk_node_name")) expected["tesk_node_name"] = "node-1";
    EXPECT_EQ(reply, (json{{"action", "vm_metadata"}, {"data", expected}}));
    // Warnings and errors are joined into one list, so a case need not say which level its line
    // has, and a second line at either level fails it.
    auto problems = d.lines(LogLevel::warning);
    for (const auto& e : d.lines(LogLevel::error)) problems.push_back(e);
    if (c.log) {
        ASSERT_EQ(problems.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It leaves the text after "Failed to load: " open.
        EXPECT_EQ(problems[0].rfind(*c.log, 0), 0u) << problems[0];
    } else {
        EXPECT_TRUE(problems.empty());
    }
}

// In Items, entries without a text key are skipped, values become text (5 gives "5", true gives
// "1", false gives "0"), and the later "a" replaces the earlier one. A single non-object, the 3 in
// ItemsNotAllObjects, discards the whole list without a log line, even the valid "a". The line
// break is inserted after four characters, between two complete base64 groups, and is still
// refused. Bytes that decode but are not UTF-8 give the same message as bad base64, while text
// that is not JSON gives a different one.
INSTANTIATE_TEST_SUITE_P(
    Protocol, VMMetadataTest,
    ::testing::Values(
        MetadataCase{"None", std::nullopt, json::object(), std::nullopt},
        MetadataCase{"Items",
                     base64(R"({"items":[{"key":"a","value":"x"},{"value":"no key"},{"key":"n","value":5},)"
                            R"({"key":"t","value":true},{"key":"f","value":false},{"key":"missing"},)"
                            R"({"key":5,"value":"not a text key"},{"key":"a","value":"later wins"}]})"),
                     json{{"a", "later wins"}, {"n", "5"}, {"t", "1"}, {"f", "0"}, {"missing", ""}},
                     std::nullopt},
        MetadataCase{"ItemReplacesTheNodeName", base64(R"({"items":[{"key":"tesk_node_name","value":"own"}]})"),
                     json{{"tesk_node_name", "own"}}, std::nullopt},
        MetadataCase{"ItemsNotAllObjects", base64(R"({"items":[{"key":"a","value":"x"},3]})"), json::object(), std::nullopt},
        MetadataCase{"TopLevelNotAnObject", base64(R"([1,2])"), json::object(), std::nullopt},
        MetadataCase{"NotBase64", std::string("@@@"), json::object(), std::string("Oops, invalid input format!")},
        MetadataCase{"Base64WithALineBreak", base64("{\"items\":[]}").insert(4, "\n"), json::object(),
                     std::string("Oops, invalid input format!")},
        MetadataCase{"NotUTF8", coding::base64Encode({0xff, 0xfe}), json::object(), std::string("Oops, invalid input format!")},
        MetadataCase{"NotJSON", base64("not json"), json::object(), std::string("Failed to load: ")}),
    [](const auto& info) { return info.param.name; });

TEST(Protocol, NodeNameSetEmptyIsEmpty) {
    test::ScopedEnv env("DEFAULTNODE_NAME", std::string(""));
    Dispatcher d;
    EXPECT_EQ(d.exchange(guestMessage("vm_metadata")), R"({"action":"vm_metadata","data":{"tesk_node_name":""}})");
}

// Three messages go in but two warnings are expected. Since the full list is compared, this also
// proves that a clipboard message without a response is dropped silently.
TEST(Protocol, MessagesWithoutOrWithUnknownActionsAreLoggedAndIgnored) {
    Dispatcher d;
    EXPECT_EQ(d.exchange(json{{"type", "t"}, {"message", "m"}}), "");
    EXPECT_EQ(d.exchange(guestMessage("reboot_everything")), "");
    EXPECT_EQ(d.exchange(guestMessage("clipboard")), "");  // no response: ignored
    EXPECT_EQ(d.lines(LogLevel::warning),
              (std::vector<std::string>{"No action on message received",
                                        "Unknown action on message received: reboot_everything"}));
}

// No request was made, so nothing waits for the answer. The logged name is "repartition", not the
// action "vm_repartition", so the two strings must not be merged.
TEST(Protocol, RepartitionReplyWithoutARequestIsLogged) {
    Dispatcher d(CommunicatorType::daemon);
    d.exchange(guestMessage("vm_repartition", std::nullopt, "Success"));
    EXPECT_EQ(d.lines(LogLevel::error), std::vector<std::string>{"Handler not registered: repartition"});
}

// The pointer returned by create is kept only weakly, so the dispatcher surviving that statement
// shows that the channel owns it. Its release at the end of the block shows there is no ownership
// cycle: a dispatcher holding the channel strongly would keep both alive.
TEST(Protocol, DroppingTheChannelFreesItsDispatcher) {
    std::weak_ptr<SerialPortConfigurator> weak;
    {
        auto channel = Communicator::create();
        weak = SerialPortConfigurator::create(VMRuntimeConfiguration("x"), {}, channel);
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
}

// The port must use the same two descriptors that GuestSide uses: it reads where the host's sends
// come out and writes where the host takes messages in. Swapped ends would leave the other tests
// passing, since they bypass the port.
TEST(Protocol, ConsolePortIsJoinedToTheGuestEnds) {
    auto channel = Communicator::create();
    auto dispatcher = SerialPortConfigurator::create(VMRuntimeConfiguration("x"), {}, channel);
    auto port = dispatcher->createSerialPortConfiguration();
    auto attachment = std::dynamic_pointer_cast<const platform::VZFileHandleSerialPortAttachment>(port.attachment);
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->fileHandleForReading(), channel->pipeOutHandleForReading());
    EXPECT_EQ(attachment->fileHandleForWriting(), channel->pipeInHandleForWriting());
}

// ---- Repartition

struct Outcome {
    // Guards responses, which a handler may append to while the test is polling.
    std::mutex mutex;
    // A list instead of a single value, so that a second completion of the same request becomes
    // visible.
    std::vector<GuestRepartition::Response> responses;
    // The handler captures this, so the Outcome must stay alive as long as the handler can still
    // be called. A failed assertion leaves just the lambda; nothing is appended then, and waitFor
    // runs into its limit.
    GuestRepartition::CompletionHandler handler() {
        return [this](std::exception_ptr error, std::optional<GuestRepartition::Response> response) {
            EXPECT_FALSE(error);
            ASSERT_TRUE(response);
            std::lock_guard lock(mutex);
            responses.push_back(*response);
        };
    }
    std::vector<GuestRepartition::Response> get() {
        std::lock_guard lock(mutex);
        return responses;
    }
    // Polls through get, which takes the lock itself. The mutex is not recursive, so it must not
    // be held here. Returns false if fewer than n responses arrive within ten seconds.
    bool waitFor(size_t n) {
        return test::eventually([&] { return get().size() >= n; }, 10s);
    }
};

const auto kSuccess = GuestRepartition::successResponse();
const auto kFailure = GuestRepartition::failureResponse();

// The outcome is read without waiting, so for a null channel the handler must have run before
// request returns.
TEST(Repartition, WithoutADaemonChannelFailsAtOnce) {
    Outcome outcome;
    GuestRepartition::request(nullptr, 80, outcome.handler());
    EXPECT_EQ(outcome.get(), std::vector<GuestRepartition::Response>{kFailure});
    EXPECT_EQ(kFailure, (GuestRepartition::Response{{"result", "Failed"}, {"message", "Failed to repartition VM"}}));
}

// The first answer decides: "Failed" followed by "Success" stays a failure, and two successes
// complete the request once. The match is exact, so "success" fails. The 60 s limit is far beyond
// the 10 s that waitFor allows, so a timeout cannot pass for a guest's refusal.
TEST(Repartition, GuestAnswersDecideTheOutcomeOnce) {
    struct Case {
        std::vector<std::string> answers;
        GuestRepartition::Response outcome;
    };
    for (const auto& c : {Case{{"Success"}, kSuccess}, Case{{"success"}, kFailure}, Case{{"No space"}, kFailure},
                          Case{{"Success", "Success"}, kSuccess}, Case{{"Failed", "Success"}, kFailure}}) {
        Dispatcher d(CommunicatorType::daemon);
        Outcome outcome;
        GuestRepartition::request(d.channel, 80, outcome.handler(), 60s);
        // The size is given as the number 80 but travels as the text "80".
        EXPECT_EQ(d.guest.readSent(), R"({"action":"vm_repartition","data":{"diskSizeGB":"80"}})");
        // Every answer is taken in before the outcome is checked, so an extra completion would
        // show up as a second entry.
        for (const auto& answer : c.answers) d.guest.write(guestMessage("vm_repartition", std::nullopt, answer).dump());
        ASSERT_TRUE(outcome.waitFor(1));
        EXPECT_EQ(outcome.get(), std::vector<GuestRepartition::Response>{c.outcome}) << c.answers[0];
    }
}

// The second request must fail the first before it returns, as the first outcome is read without
// waiting. The single answer then goes to the second request, and the first keeps its one
// response.
TEST(Repartition, AReplacedRequestFailsAndTheNewOneGetsTheAnswer) {
    Dispatcher d(CommunicatorType::daemon);
    Outcome first, second;
    GuestRepartition::request(d.channel, 50, first.handler(), 60s);
    GuestRepartition::request(d.channel, 60, second.handler(), 60s);
    EXPECT_EQ(first.get(), std::vector<GuestRepartition::Response>{kFailure});
    d.guest.write(guestMessage("vm_repartition", std::nullopt, "Success").dump());
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(second.get(), std::vector<GuestRepartition::Response>{kSuccess});
    EXPECT_EQ(first.get().size(), 1u);
}

TEST(Repartition, AnUnansweredRequestFailsAfterTheLimit) {
    Dispatcher d(CommunicatorType::daemon);
    Outcome outcome;
    // The short limit lets the real timer expire quickly; no answer is sent until the failure has
    // been recorded.
    GuestRepartition::request(d.channel, 80, outcome.handler(), 30ms);
    ASSERT_TRUE(outcome.waitFor(1));
    EXPECT_EQ(outcome.get(), std::vector<GuestRepartition::Response>{kFailure});
    // A late answer changes nothing.
    d.guest.write(guestMessage("vm_repartition", std::nullopt, "Success").dump());
    EXPECT_EQ(outcome.get().size(), 1u);
    EXPECT_EQ(GuestRepartition::timeLimit(), 60s);
}

}  // namespace
}  // namespace tesk
