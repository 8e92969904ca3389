/*
 * Sends real signals to a probe process and learns from its output and its end how it handled
 * them. The tests steer the probe with lines on its stdin and wait for the matching reply on
 * stdout before they signal it, since a signal sent sooner could still meet the previous handling.
 * Both tests run once with SIGINT and once with SIGTERM.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "Integration/Foundation/ProbeSupport.hpp"

namespace tesk::test {
namespace {

using namespace std::chrono_literals;

class SignalAcrossProcesses : public testing::TestWithParam<int> {
protected:
    ChildProcess start() {
        ProcessOptions options;
        options.env = freshHomes(dir.path());
        return ChildProcess({foundationProbe().string(), "signal", GetParam() == SIGINT ? "SIGINT" : "SIGTERM"},
                            options);
    }
    // Counts lines the probe printed for deliveries.
    static size_t caught(const ChildProcess& p) {
        auto out = p.stdoutText();
        size_t n = 0;
        // Stepping on by one is enough to leave the match just found, as the searched text cannot
        // overlap itself.
        for (size_t at = 0; (at = out.find("caught on background", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    TempDir dir;
};

TEST_P(SignalAcrossProcesses, CallbackRunsInsteadOfDefaultUntilCancelled) {
    ChildProcess probe = start();
    ASSERT_TRUE(probe.waitForStdout("ready\n", 20s)) << probe.stderrText();
    for (size_t delivery = 1; delivery <= 2; ++delivery) {
        ASSERT_TRUE(probe.signal(GetParam()));
        // The count must be reached before the next signal goes out: pending standard signals do
        // not queue, so two sent close together could arrive as one.
        ASSERT_TRUE(eventually([&] { return caught(probe) == delivery; }, 10s)) << probe.stdoutText();
    }
    probe.writeStdin("ping\n");
    ASSERT_TRUE(probe.waitForStdout("pong\n", 10s));  // still alive

    probe.writeStdin("cancel\n");
    ASSERT_TRUE(probe.waitForStdout("cancelled\n", 10s));
    ASSERT_TRUE(probe.signal(GetParam()));
    auto result = probe.wait(10s);
    ASSERT_TRUE(result);
    // Death by the signal itself shows that cancelling brought back the default action. The count
    // stays at 2, so the callback did not run for this third delivery.
    EXPECT_EQ(result->termSignal, GetParam());
    EXPECT_EQ(caught(probe), 2u);
}

TEST_P(SignalAcrossProcesses, DroppedHandlerLeavesTheSignalIgnored) {
    ChildProcess probe = start();
    ASSERT_TRUE(probe.waitForStdout("ready\n", 20s)) << probe.stderrText();
    probe.writeStdin("drop\n");
    ASSERT_TRUE(probe.waitForStdout("dropped\n", 10s));
    ASSERT_TRUE(probe.signal(GetParam()));
    // An ignored signal is discarded when it is sent, so once kill() has
    // returned it is gone; the ping shows the process lived through it.
    probe.writeStdin("ping\n");
    ASSERT_TRUE(probe.waitForStdout("pong\n", 10s));
    // The end of input lets the probe finish by itself, so a normal exit with status 0 can be told
    // from death by the signal.
    probe.closeStdin();
    auto result = probe.wait(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->termSignal, 0);
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(caught(probe), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAcrossProcesses, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

}  // namespace
}  // namespace tesk::test
