/*
 * Runs real system tools through ProcessRunner::run and checks the exit status, the two captured
 * streams and the errors. A tool that exits with a non-zero status is an ordinary result, while
 * one that cannot be started or waited for raises std::system_error. Two tests change a signal
 * disposition, which belongs to the whole process, and put the previous one back once the tool has
 * run.
 */
#include <signal.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/ProcessRunner.hpp"

namespace tesk {
namespace {

TEST(ProcessRunner, CollectsStatusAndBothStreams) {
    auto r = ProcessRunner::run("/bin/sh", {"-c", "echo out; echo err >&2; exit 1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(ProcessRunner, DrainsLargeOutputOnBothPipes) {
    // More than a pipe buffer on each stream, the error stream written first.
    auto r = ProcessRunner::run("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' b >&2; head -c 300000 /dev/zero | tr '\\0' a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(300000, 'a'));
    EXPECT_EQ(r.err, std::string(300000, 'b'));
}

TEST(ProcessRunner, ToolDoesNotInheritAnIgnoredBrokenPipe) {
    // Our programs ignore SIGPIPE; the tools they run must not.
    auto previous = signal(SIGPIPE, SIG_IGN);
    auto r = ProcessRunner::run("/bin/grep", {"SigIgn", "/proc/self/status"});
    signal(SIGPIPE, previous);
    ASSERT_EQ(r.status, 0) << r.err;
    // The line holds a hexadecimal mask after its colon, in which signal n has bit n - 1: SIGPIPE,
    // 13 on Linux, is bit 12, or 0x1000.
    unsigned long long ignored = std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(ProcessRunner, InvalidUTF8BecomesEmptyText) {
    auto r = ProcessRunner::run("/bin/sh", {"-c", "printf '\\377\\376'; printf 'ok' >&2"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ok");
}

TEST(ProcessRunner, MissingExecutableThrowsAndPathIsNotSearched) {
    EXPECT_THROW(ProcessRunner::run("/nonexistent/tool", {}), std::system_error);
    // A PATH search would find "sh", so the throw shows that the name is taken as a path.
    EXPECT_THROW(ProcessRunner::run("sh", {"-c", "true"}), std::system_error);
}

TEST(ProcessRunner, AnExitStatusThatCannotBeHadIsAFailure) {
    // With SIGCHLD ignored the kernel reaps the tool itself: the wait fails.
    auto previous = signal(SIGCHLD, SIG_IGN);
    try {
        auto r = ProcessRunner::run("/bin/sh", {"-c", "exit 3"});
        ADD_FAILURE() << "no error; status " << r.status;
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECHILD);
        EXPECT_EQ(std::string(e.what()),
                  "cannot wait for /bin/sh: " + std::error_code(ECHILD, std::generic_category()).message());
    }
    signal(SIGCHLD, previous);
}

}  // namespace
}  // namespace tesk
