// The console channel on real pipes: framing, its limits and fault modes,
// sending, roles and waiting handlers.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/CapturedLog.hpp"
#include "TeskEngineCore/Communicator/GuestLinkTestSupport.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using guestlinktest::GuestSide;
using guestlinktest::ManualClock;
using guestlinktest::message;

// A channel with a guest at its other end, a captured log and a clock that moves only when a test
// advances it, so deadlines of seconds pass without waiting.
struct Channel {
    explicit Channel(std::size_t cap = 16 * 1024 * 1024) {
        Communicator::Limits limits;
        limits.clock = clock.function();
        limits.maxMessageSize = cap;
        guest = std::make_unique<GuestSide>(Communicator::create(std::nullopt, limits));
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : guest->received()) out.push_back(r.message);
        return out;
    }
    std::vector<std::string> errors() const { return log.handler->messages(LogLevel::error); }

    test::ScopedCapturedLog log;  // before the channel: it takes its logger when built
    // Outlives the guest side, which is declared later and destroyed first, because the channel's
    // limits hold a function taken from this clock.
    ManualClock clock;
    std::unique_ptr<GuestSide> guest;
};

// One step of a framing case: bytes written in one piece after the clock moved.
struct Step {
    // Added to the clock before the bytes are written, so it is the gap since the previous step.
    std::chrono::milliseconds after;
    std::string bytes;
};

struct FramingCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> delivered;  // messages handed over, in order
    std::vector<std::string> errors;     // error lines logged
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

// Checks messages and error lines together: a dropped piece has to be reported exactly once, and a
// clean case must log nothing.
TEST_P(FramingTest, HandsOverCompleteObjectsInOrder) {
    const auto& c = GetParam();
    Channel ch;
    for (const auto& step : c.steps) {
        ch.clock.advance(step.after);
        ch.guest->write(step.bytes);
    }
    EXPECT_EQ(ch.messages(), c.delivered);
    EXPECT_EQ(ch.errors(), c.errors);
}

const std::string A = message("t", "a");
const std::string B = message("t", "b");
const std::string C = message("t", "c");
// The count covers all dropped bytes, whitespace included: "gar bage\n" counts as 9. For an array
// it is both objects plus 4, either for "[", ", " and "]" or, when split over writes, for "[",
// ",", "]" and the line break.
std::string bytesRead(std::size_t n) { return "Failed to decode message from VM. Bytes read: " + std::to_string(n); }

// A gap of one second is within the deadline and six seconds is past it. A late chunk is still
// joined to an open object first, so a split message can complete; a truncated one swallows the
// next message and both are dropped. An open array is given up before the late chunk is read, so B
// survives there. In the stale case the four bytes {"ty wait, two more arrive too late, and 6 are
// reported.
INSTANTIATE_TEST_SUITE_P(
    Channel, FramingTest,
    ::testing::Values(
        FramingCase{"OnePiece", {{0ms, A}}, {"a"}, {}},
        FramingCase{"SplitOneSecondApart", {{0ms, A.substr(0, 10)}, {1000ms, A.substr(10)}}, {"a"}, {}},
        FramingCase{"SplitSixSecondsApartStillDecodes", {{0ms, A.substr(0, 10)}, {6000ms, A.substr(10)}}, {"a"}, {}},
        FramingCase{"SplitInsideAnEscape",
                    {{0ms, R"({"type":"t","message":"q\)"}, {0ms, R"("x","action":"}"})"}},
                    {"q\"x"},
                    {}},
        FramingCase{"ByteByByte",
                    [] {
                        std::vector<Step> steps;
                        // One write per character, one millisecond apart, so the whole message
                        // stays well inside the deadline.
                        for (char c : B) steps.push_back({1ms, std::string(1, c)});
                        return steps;
                    }(),
                    {"b"},
                    {}},
        FramingCase{"TwoObjectsInOneWrite", {{0ms, A + B}}, {"a", "b"}, {}},
        FramingCase{"ObjectAndTheStartOfTheNext", {{0ms, A + B.substr(0, 7)}, {0ms, B.substr(7)}}, {"a", "b"}, {}},
        FramingCase{"WhitespaceBetweenObjects", {{0ms, A + "\n \r\t" + B + "\n"}}, {"a", "b"}, {}},
        FramingCase{"GarbageFirst", {{0ms, "garbage" + A}}, {"a"}, {bytesRead(7)}},
        FramingCase{"WhitespaceInAndAfterGarbageCounts", {{0ms, "gar bage\n" + A}}, {"a"}, {bytesRead(9)}},
        FramingCase{"ObjectsInsideAnArrayAreNoMessages",
                    {{0ms, "[" + A + ", " + B + "]"}, {0ms, C}},
                    {"c"},
                    {bytesRead(A.size() + B.size() + 4)}},
        FramingCase{"AnArraySplitOverWritesIsDroppedWhole",
                    {{0ms, "[" + A}, {1000ms, "," + B}, {1000ms, "]\n"}, {0ms, C}},
                    {"c"},
                    {bytesRead(A.size() + B.size() + 4)}},
        FramingCase{"AStringIsNoMessage", {{0ms, "\"{\\\"x\\\"}\" " + A}}, {"a"}, {bytesRead(10)}},
        FramingCase{"AnArrayNeverClosedIsGivenUpAtTheDeadline",
                    {{0ms, "[" + A}, {6000ms, B}},
                    {"b"},
                    {bytesRead(A.size() + 1)}},
        FramingCase{"GarbageThenMessageTenSecondsLater", {{0ms, "xyz"}, {10000ms, A}, {0ms, B}}, {"a", "b"}, {bytesRead(3)}},
        FramingCase{"TruncatedMessageThenAnotherAfterTheDeadline",
                    {{0ms, A.substr(0, A.size() - 1)}, {6000ms, B}, {0ms, C}},
                    {"c"},
                    {bytesRead(A.size() - 1 + B.size())}},
        FramingCase{"StaleObjectDroppedButTheCompleteOnesOfTheChunkKept",
                    {{0ms, "{\"type\":"}, {0ms, R"("t","message":"a"})"}, {6000ms, B + "{\"ty"}, {6000ms, "pe"}, {0ms, C}},
                    {"a", "b", "c"},
                    {bytesRead(6)}},
        FramingCase{"UndecodableObjectsAreDropped",
                    {{0ms, R"({"type":"t"})"}, {0ms, R"({"type":"t","message":"m","response":{"n":5}})"}, {0ms, A}},
                    {"a"},
                    {bytesRead(12), bytesRead(45)}},
        FramingCase{"InvalidUTF8IsUndecodable", {{0ms, "{\"type\":\"t\",\"message\":\"\xff\"}"}, {0ms, A}}, {"a"}, {bytesRead(26)}}),
    [](const auto& info) { return info.param.name; });

TEST(Channel, SizeCapDropsOnlyAnIncompleteObjectBeyondIt) {
    Channel ch(64);
    std::string head = R"({"type":"t","message":")";
    // The head is 23 bytes, so 41 more make exactly 64. The text is not closed, which keeps the
    // object incomplete.
    std::string exactly = head + std::string(64 - head.size(), 'x');
    ch.guest->write(exactly);
    EXPECT_EQ(ch.guest->channel->bufferedByteCount(), 64u) << "an object of exactly the cap still waits";
    EXPECT_TRUE(ch.errors().empty());
    // Byte 65 crosses the cap: the buffer is emptied and the error reports all 65 bytes.
    ch.guest->write("y");
    EXPECT_EQ(ch.guest->channel->bufferedByteCount(), 0u);
    EXPECT_EQ(ch.errors(), std::vector<std::string>{bytesRead(65)});
    // The rest of the over-long object, braces inside its text included, is
    // skipped; what follows it is read normally.
    ch.guest->write(R"(z{"a":1}z"})" + A);
    EXPECT_EQ(ch.messages(), std::vector<std::string>{"a"});
    // Still the one error from the drop; skipping the rest adds no second line.
    EXPECT_EQ(ch.errors().size(), 1u);
    // A complete object larger than the cap is still handed over.
    ch.guest->write(message("t", std::string(100, 'L')));
    EXPECT_EQ(ch.messages().size(), 2u);
}

TEST(Channel, AHandlerThatThrowsEndsNeitherTheChannelNorTheProcess) {
    Channel ch;
    std::vector<std::string> seen;
    ch.guest->channel->onMessageReceived([&](const PipeActionResult& result) {
        seen.push_back(result.message);
        // Thrown after the message was recorded, so "a" is seen, and the arrival of "b" shows that
        // reading went on.
        if (result.message == "a") throw std::runtime_error("handler failed");
    });
    ch.guest->write(A);
    ch.guest->write(B);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ch.errors(), std::vector<std::string>{"Failed to handle message from VM: handler failed"});
}

TEST(Channel, BufferIsEmptyAfterEachMessage) {
    Channel ch;
    ch.guest->write(A.substr(0, 5));
    // The incomplete start is held, not reported, until the rest arrives or a limit is reached.
    EXPECT_EQ(ch.guest->channel->bufferedByteCount(), 5u);
    ch.guest->write(A.substr(5));
    EXPECT_EQ(ch.guest->channel->bufferedByteCount(), 0u);
}

TEST(Channel, DecodesEveryMemberOfTheRecordAndIgnoresUnknownOnes) {
    Channel ch;
    // The ignored member has braces as a key and a value. They sit inside strings, so counting
    // them would end the object at the wrong place.
    ch.guest->write(R"({"type":"T","message":"M","action":"vm_initialize","extra":[1,{"}":"{"}],)"
                    R"("response":{"vm_os_version":"14.1","tools_version":"2"}})");
    auto got = ch.guest->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "T");
    EXPECT_EQ(got[0].action, "vm_initialize");
    EXPECT_EQ(got[0].response, (std::map<std::string, std::string>{{"vm_os_version", "14.1"}, {"tools_version", "2"}}));
}

TEST(Channel, SendWritesExactlyTheTextsBytesInOrder) {
    Channel ch;
    const std::string text = R"({"action":"x","data":{}})";
    ASSERT_EQ(text.size(), 24u);
    ch.guest->channel->send(text);
    EXPECT_EQ(ch.guest->readSent(), text);
    // Many small sends in a row must come out in call order, with no separator or length added
    // between them.
    for (int i = 0; i < 100; ++i) ch.guest->channel->send(std::to_string(i) + ",");
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += std::to_string(i) + ",";
    EXPECT_EQ(ch.guest->readSent(), expected);
}

TEST(Channel, SendNeverBlocksOnAGuestThatDoesNotRead) {
    Channel ch;
    const std::string big(1 << 20, 'b');  // far more than a pipe holds
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) ch.guest->channel->send(big);
    // A send that waited for the pipe to empty would hang here, since nobody has read yet; the
    // four texts together are 4 MiB.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Meanwhile the channel still reads and answers.
    ch.guest->write(A);
    EXPECT_EQ(ch.messages(), std::vector<std::string>{"a"});
    std::size_t total = 0;
    char buf[65536];
    while (total < 4 * big.size()) {
        ssize_t n = ::read(ch.guest->channel->pipeOutHandleForReading(), buf, sizeof buf);
        // Stops on end of file or an error, which would otherwise keep the loop running forever.
        ASSERT_GT(n, 0);
        for (ssize_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], 'b');
        total += static_cast<std::size_t>(n);
    }
    // Everything has been read by now, so the queue must report itself empty within the time
    // given.
    EXPECT_TRUE(ch.guest->channel->flushSends(5s));
}

TEST(Channel, SendsBeyondTheQueueLimitAreDroppedWithAnErrorLine) {
    test::ScopedCapturedLog log;
    Communicator::Limits limits;
    limits.maxPendingSendBytes = 1000;
    GuestSide guest(Communicator::create(std::nullopt, limits), false);
    const std::string big(4 << 20, 'b');  // more than the pipe holds: stays in flight
    // Far larger than the limit of 1000, yet accepted because nothing else is pending. The limit
    // applies to what is added behind it, so one large message can still get through.
    guest.channel->send(big);
    guest.channel->send("dropped");
    EXPECT_EQ(log.handler->messages(LogLevel::error).size(), 1u);
    std::string sent;
    char buf[65536];
    while (sent.size() < big.size()) {
        ssize_t n = ::read(guest.channel->pipeOutHandleForReading(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        sent.append(buf, static_cast<size_t>(n));
    }
    // The text in flight must arrive whole; dropping the later one may not cut it short.
    EXPECT_EQ(sent, big);
    EXPECT_EQ(guest.readSent(), "") << "the dropped text came through";
    guest.channel->send("accepted");  // the queue has room again
    EXPECT_EQ(guest.readSent(), "accepted");
}

TEST(Channel, SendToAClosedGuestEndRaisesNoSigpipe) {
    // In a child with SIGPIPE at its default action, which would end it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it does not run the test framework's remaining work or
    // exit handlers a second time.
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        auto channel = Communicator::create(CommunicatorType::daemon);
        ::close(channel->pipeOutHandleForReading());  // the guest's end goes away
        channel->send("hello");
        channel->send(std::string(200000, 'x'));
        // Must succeed although nobody can receive the text: with the reading end closed, writes
        // fail, and the queue has to be given up instead of waiting for a reader. Exit code 3
        // marks a flush that did not finish.
        bool flushed = channel->flushSends(5s);
        ::_exit(flushed ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked before the exit code, which has no meaning if a signal ended the child.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Channel, RoleAsBuiltAndAsSet) {
    EXPECT_EQ(Communicator::create(CommunicatorType::daemon)->type(), CommunicatorType::daemon);
    auto channel = Communicator::create();
    // A channel built without a role has none until onInit() sets one; the clipboard and other
    // role-bound features depend on that.
    EXPECT_EQ(channel->type(), std::nullopt);
    channel->onInit(CommunicatorType::agent);
    EXPECT_EQ(channel->type(), CommunicatorType::agent);
}

TEST(Channel, ReplacedActionHandlerIsToldSo) {
    auto channel = Communicator::create();
    int replaced = 0;
    channel->setActionHandler(PipeActionType::repartition, {[](const PipeActionResult&) {}, [&] { ++replaced; }});
    EXPECT_EQ(replaced, 0);
    // The callback belongs to the handler being displaced, so the first registration told nobody
    // and this one raises the count to 1.
    channel->setActionHandler(PipeActionType::repartition, {[](const PipeActionResult&) {}, {}});
    EXPECT_EQ(replaced, 1);
    ASSERT_TRUE(channel->actionHandler(PipeActionType::repartition));
}

TEST(Channel, DroppingTheChannelClosesItsDescriptorsAndThreads) {
    auto countFds = [] {
        std::size_t n = 0;
        // Listing the directory opens a descriptor of its own. It is counted before and after
        // alike, so it cancels out.
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    std::size_t before = countFds();
    for (int i = 0; i < 20; ++i) {
        auto channel = Communicator::create();
        GuestSide guest(channel);
        guest.write(A);
        channel->send("x");
    }
    // Taken right after the last channel went out of scope, so closing must be finished when the
    // destructor returns.
    EXPECT_EQ(countFds(), before);
}

TEST(Channel, TheLastOwnerMayLetGoInsideItsHandler) {
    auto channel = Communicator::create();
    std::atomic<bool> done{false};
    // The handler owns the channel that stores it, a cycle that keeps the channel alive until the
    // handler resets the pointer.
    auto holder = std::make_shared<std::shared_ptr<Communicator>>(channel);
    // A duplicate belongs to the test, so it stays usable after the test has let go of the channel
    // and must be closed separately.
    int writeFd = ::dup(channel->pipeInHandleForWriting());
    channel->onMessageReceived([holder, &done](const PipeActionResult&) {
        // Destroys the channel from within its own handler, so the teardown must not wait for the
        // thread it is running on. The flag is set afterwards and shows that the teardown came
        // back.
        holder->reset();
        done = true;
    });
    channel.reset();  // the handler's holder is now the only owner
    ASSERT_EQ(::write(writeFd, A.data(), A.size()), static_cast<ssize_t>(A.size()));
    EXPECT_TRUE(test::eventually([&] { return done.load(); }, 5s));
    ::close(writeFd);
}

TEST(Channel, ClipboardTextNeverReachesTheLog) {
    Channel ch;
    ch.guest->write(R"({"type":"t","message":"m","action":"clipboard","response":{"clipboard_contents":"s3cr3t-paste"}})");
    ch.guest->channel->send(R"({"action":"clipboard","data":{"clipboard":"s3cr3t-copy"}})", "clipboard message");
    // Waits for the sent text to come through before the log is examined.
    ch.guest->readSent();
    std::string all = ch.log.handler->all();
    EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
    // The incoming text "s3cr3t-paste" has 12 characters, so the log may show its length in place
    // of its content.
    EXPECT_NE(all.find("<12 bytes>"), std::string::npos) << all;
}

}  // namespace
}  // namespace tesk
