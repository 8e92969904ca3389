// The framer alone: objects come out whole however the stream is cut, and
// what belongs to no message is counted.

#include <numeric>

#include <gtest/gtest.h>

#include "TeskEngineCore/Communicator/JSONFramer.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;

// Collects what the framer reports through its two callbacks: complete objects as text, and byte
// counts for what it gave up. Both lists are declared before the framer because its callbacks
// write to them, so they exist before it and outlive it.
struct Framed {
    explicit Framed(std::size_t cap = 1024)
        : framer({5000ms, cap}, [this](std::string text) { objects.push_back(std::move(text)); },
                 [this](std::size_t bytes) { drops.push_back(bytes); }) {}
    // The test supplies the time, so nothing has to sleep. Chunks fed without a time all arrive at
    // 0 ms and cannot reach the 5000 ms deadline.
    void feed(const std::string& bytes, std::chrono::milliseconds at = 0ms) {
        framer.feed(bytes.data(), bytes.size(), JSONFramer::TimePoint(at));
    }
    // The typed zero makes the sum a size_t; a plain 0 would add up in int.
    std::size_t dropped() const { return std::accumulate(drops.begin(), drops.end(), std::size_t(0)); }

    std::vector<std::string> objects;
    std::vector<std::size_t> drops;
    JSONFramer framer;
};

struct FramerCase {
    const char* name;
    std::string stream;
    std::vector<std::string> objects;
    std::vector<std::size_t> drops;  // as reported when the stream comes in one piece
};

class FramerTest : public ::testing::TestWithParam<FramerCase> {};

// An empty buffer at the end shows that trailing garbage is reported at once and not held back for
// a later chunk.
TEST_P(FramerTest, InOnePiece) {
    const auto& c = GetParam();
    Framed f;
    f.feed(c.stream);
    EXPECT_EQ(f.objects, c.objects);
    EXPECT_EQ(f.drops, c.drops);
    EXPECT_EQ(f.framer.bufferedByteCount(), 0u);
}

// Cuts fall inside strings, escapes and garbage, so the parsing state has to survive between
// chunks. One run of garbage may then be reported in several parts, which is why the sum is
// compared and not the list.
TEST_P(FramerTest, CutAtEveryByteBoundary) {
    const auto& c = GetParam();
    const std::size_t dropped = std::accumulate(c.drops.begin(), c.drops.end(), std::size_t(0));
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
        Framed f;
        f.feed(c.stream.substr(0, cut));
        f.feed(c.stream.substr(cut));
        EXPECT_EQ(f.objects, c.objects) << "cut after " << cut;
        EXPECT_EQ(f.dropped(), dropped) << "cut after " << cut;
    }
    Framed bytewise;
    for (char ch : c.stream) bytewise.feed(std::string(1, ch));
    EXPECT_EQ(bytewise.objects, c.objects);
    EXPECT_EQ(bytewise.dropped(), dropped);
}

// In GarbageBetweenMessages the drops are "xx" (2), "yy]}" (4) and "z" (1). The dropped array is
// 13 bytes: the "]" inside its string does not close it, and its inner object is not delivered.
// The dropped string is 11 bytes, backslashes included. An escaped quote does not end a string,
// but a quote after an escaped backslash does.
INSTANTIATE_TEST_SUITE_P(
    Framer, FramerTest,
    ::testing::Values(
        FramerCase{"Plain", R"({"a":1})", {R"({"a":1})"}, {}},
        FramerCase{"Nested", R"({"a":{"b":[1,{"c":2}],"e":{}},"d":3})", {R"({"a":{"b":[1,{"c":2}],"e":{}},"d":3})"}, {}},
        FramerCase{"EscapedQuotesAndBracesInStrings",
                   R"({"s":"x\"}{","t":"\\"}{"u":"]\\\"{"})",
                   {R"({"s":"x\"}{","t":"\\"})", R"({"u":"]\\\"{"})"},
                   {}},
        FramerCase{"GarbageBetweenMessages",
                   R"(xx{"a":1}yy]}{"b":2}z)",
                   {R"({"a":1})", R"({"b":2})"},
                   {2, 4, 1}},
        FramerCase{"WhiteSpaceAloneIsSilent", "\n{\"a\":1}\r\n\t {\"b\":2}\n", {R"({"a":1})", R"({"b":2})"}, {}},
        FramerCase{"TopLevelArrayIsDroppedWithTheObjectsInIt",
                   R"([{"a":1},"]"]{"b":2})",
                   {R"({"b":2})"},
                   {13}},
        FramerCase{"TopLevelStringIsDroppedWhole",
                   R"("{\"a\":1}"{"b":2})",
                   {R"({"b":2})"},
                   {11}}),
    [](const auto& info) { return std::string(info.param.name); });

// The object is 50 bytes long and the cap is 16. Its first 20 bytes exceed the cap and are
// dropped; the other 30 are skipped without being counted, so drops stays at 20. The framer must
// remember that it is inside an abandoned object, or the rest would be reported as garbage.
TEST(Framer, AnIncompleteObjectBeyondTheCapIsGivenUpAndItsRestSkipped) {
    const std::string big = R"({"big":")" + std::string(40, 'x') + R"("})";
    Framed f(16);
    f.feed(big.substr(0, 20));
    EXPECT_EQ(f.drops, std::vector<std::size_t>{20});
    EXPECT_EQ(f.framer.bufferedByteCount(), 0u);
    f.feed(big.substr(20) + R"({"b":2})");
    EXPECT_EQ(f.objects, std::vector<std::string>{R"({"b":2})"});
    EXPECT_EQ(f.drops, std::vector<std::size_t>{20});

    // Complete within one chunk, a larger object still comes out.
    Framed whole(16);
    // The cap limits what is kept between chunks, so 50 bytes arriving complete are delivered.
    whole.feed(big);
    EXPECT_EQ(whole.objects, std::vector<std::string>{big});
    EXPECT_TRUE(whole.drops.empty());
}

// The deadline runs from the start of the object, not from the latest chunk: the byte at 5000 ms
// does not extend it. At 5001 ms the 5 + 1 + 1 bytes are dropped together, the new one included.
// Framing then starts afresh, so the late closing brace counts as one byte of garbage, unlike the
// silent skipping after the cap.
TEST(Framer, AnIncompleteObjectPastItsDeadlineIsGivenUpWhenTheNextChunkComes) {
    Framed f;
    f.feed(R"({"a":)", 0ms);
    f.feed("1", 5000ms);  // at the deadline: still waited for
    EXPECT_EQ(f.framer.bufferedByteCount(), 6u);
    f.feed("2", 5001ms);
    EXPECT_EQ(f.drops, std::vector<std::size_t>{7});
    EXPECT_EQ(f.framer.bufferedByteCount(), 0u);
    f.feed(R"(}{"b":2})", 5002ms);
    EXPECT_EQ(f.objects, std::vector<std::string>{R"({"b":2})"});
    EXPECT_EQ(f.drops, (std::vector<std::size_t>{7, 1}));
}

}  // namespace
}  // namespace tesk
