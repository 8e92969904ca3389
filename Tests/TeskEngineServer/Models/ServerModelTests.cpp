/*
 * Tests two helpers of the engine server without a server: the throttle between a transfer's
 * progress reports and the response stream, and the text form of requests used for tracing. The
 * throttle tests pass reports through a fake writer and compare what reached it, with a hand-moved
 * clock where the interval matters. The tracing tests turn messages that hold credentials into
 * text and search it for what must be absent and what must remain.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TeskEngineServer/Interceptors/TracingServerInterceptor.hpp"
#include "TeskEngineServer/Models/ThrottledProgress.hpp"
#include "api.pb.h"

namespace tesk {
namespace {

using server::ThrottledProgress;
using server::TracingFormat;
using namespace std::chrono_literals;

// Keeps the current and total of each response in the order sent. With failing set it throws
// before recording, as a stream whose call has ended would.
class RecordingWriter : public ResponseStreamWriter<ImagePullResponse> {
public:
    void send(const ImagePullResponse& response) override {
        if (failing) throw TaskCancellationError();
        sent.emplace_back(response.current(), response.total());
    }
    std::vector<std::pair<int64_t, int64_t>> sent;
    bool failing = false;
};

struct FakeClock {
    // Time moves only when a test changes now. The function from fn() holds a pointer to this
    // object, so the clock has to outlive the progress that uses it.
    std::chrono::steady_clock::time_point now{};
    ThrottledProgress<ImagePullResponse>::Clock fn() {
        return [this] { return now; };
    }
};

// With a 250 ms interval: 0 goes out at 0 ms; 100 and 200 arrive at 100 ms and wait; 300 arrives
// at 300 ms, is due, and takes their place; 1000 arrives only 10 ms later but equals the total, so
// it goes out too. finish() then has nothing to add.
TEST(ThrottledProgressTest, SendsAtMostOncePerIntervalAndAlwaysTheFinalValue) {
    RecordingWriter writer;
    FakeClock clock;
    ThrottledProgress<ImagePullResponse> progress(writer, nullptr, 250ms, clock.fn());
    progress.report(0, 1000);     // first value goes out at once
    clock.now += 100ms;
    progress.report(100, 1000);   // held back
    progress.report(200, 1000);   // replaces the held value
    clock.now += 200ms;
    progress.report(300, 1000);   // interval passed
    clock.now += 10ms;
    progress.report(1000, 1000);  // final value, never held back
    progress.finish();
    std::vector<std::pair<int64_t, int64_t>> expected{{0, 1000}, {300, 1000}, {1000, 1000}};
    EXPECT_EQ(writer.sent, expected);
}

// The clock stands still, so the second report falls within the interval. With -1 as the total no
// value counts as final, and only finish() can bring out the last one.
TEST(ThrottledProgressTest, FinishSendsTheValueThatWasHeldBack) {
    RecordingWriter writer;
    FakeClock clock;
    ThrottledProgress<ImagePullResponse> progress(writer, nullptr, 250ms, clock.fn());
    progress.report(10, -1);
    progress.report(20, -1);  // no known total: held back
    progress.finish();
    progress.finish();        // nothing left to send twice
    std::vector<std::pair<int64_t, int64_t>> expected{{10, -1}, {20, -1}};
    EXPECT_EQ(writer.sent, expected);
}

TEST(ThrottledProgressTest, CancelledCallStopsTheTransferAndFailedSendPropagates) {
    RecordingWriter writer;
    bool cancelled = false;
    // An interval of zero lets each report through, so throttling cannot hide the cancellation,
    // which is asked for again on each report.
    ThrottledProgress<ImagePullResponse> progress(writer, [&] { return cancelled; }, 0ms);
    progress.report(1, 10);
    cancelled = true;
    EXPECT_THROW(progress.report(2, 10), TaskCancellationError);

    RecordingWriter broken;
    broken.failing = true;
    ThrottledProgress<ImagePullResponse> failing(broken, nullptr, 0ms);
    EXPECT_THROW(failing.report(1, 10), TaskCancellationError);
}

TEST(ThrottledProgressTest, ConcurrentReportersNeverInterleaveSends) {
    // The writer records without a lock of its own: the progress must only
    // ever call it from one thread at a time.
    class CheckingWriter : public ResponseStreamWriter<ImagePullResponse> {
    public:
        void send(const ImagePullResponse&) override {
            // exchange returns the old value: true would mean another thread is still inside
            // send(). The yield that follows widens the window in which an overlap would show.
            EXPECT_FALSE(inside.exchange(true));
            std::this_thread::yield();
            // A plain int on purpose of the check: it is correct only while sends come one at a
            // time.
            ++count;
            inside = false;
        }
        std::atomic<bool> inside{false};
        int count = 0;
    } writer;
    ThrottledProgress<ImagePullResponse> progress(writer, nullptr, 0ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The four threads report from 0, 1000, 2000 and 3000 upwards, all far below the total
            // of 100000, so no report is a final value.
            for (int i = 0; i < 200; ++i) progress.report(t * 1000 + i, 100000);
        });
    }
    for (auto& th : threads) th.join();
    // Of the 800 reports, how many become sends is left open; the test is about overlap.
    EXPECT_GT(writer.count, 0);
}

TEST(TracingFormatTest, LeavesOutEveryCredentialPasswordAndKeepsTheRest) {
    ImagePullRequest pull;
    pull.set_name("127.0.0.1:5000/repo:tag");
    pull.mutable_auth_config()->set_username("alice");
    pull.mutable_auth_config()->set_password("s3cret-pass");
    pull.set_insecure(false);
    std::string text = TracingFormat::messageText(pull);
    EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
    // The field's name must be gone as well, so the password is left out and not merely masked.
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    EXPECT_NE(text.find("\"username\":\"alice\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"insecure\":false"), std::string::npos) << text;
    EXPECT_NE(text.find("\"name\":\"127.0.0.1:5000/repo:tag\""), std::string::npos) << text;
    // The message itself is not changed.
    EXPECT_EQ(pull.auth_config().password(), "s3cret-pass");

    // A second message type with the same credentials, so the rule does not hang on the pull
    // request alone.
    ImagePushRequest push;
    push.mutable_auth_config()->set_password("other-secret");
    EXPECT_EQ(TracingFormat::messageText(push).find("other-secret"), std::string::npos);
}

TEST(TracingFormatTest, FallsBackToDebugTextWithoutThePassword) {
    // Invalid UTF-8 in a string field makes the JSON form fail.
    ImagePullRequest pull;
    // The byte 0xff cannot occur in UTF-8. The length of 4 counts the three letters and that byte.
    pull.set_name(std::string("bad\xff", 4));
    pull.mutable_auth_config()->set_username("alice");
    pull.mutable_auth_config()->set_password("s3cret-pass");
    std::string text = TracingFormat::messageText(pull);
    // The user name shows that the fallback still prints the message; an empty text would pass the
    // password check by itself.
    EXPECT_NE(text.find("alice"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
}

}  // namespace
}  // namespace tesk
