/*
 * Starts the probe's exec command and reads its output to tell whether another program took over
 * the same process or, when there is none to run, that the probe survived to report it.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "Integration/Foundation/ProbeSupport.hpp"

namespace tesk::test {
namespace {

TEST(ExecAcrossProcesses, ReplacesTheImageKeepingPidArgumentsAndEnvironment) {
    TempDir dir;
    auto env = freshHomes(dir.path());
    env["TESK_MARK"] = "kept";
    struct Case {
        std::string path;  // with or without a slash
    } cases[] = {{"/bin/sh"}, {"sh"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The probe prints its pid on one line before the exec, and the shell prints the second
        // line.
        auto r = runProbe({"exec", c.path, "runner-name", "-c", "echo $$ $0 $TESK_MARK"}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto out = splitLines(r.out);
        ASSERT_EQ(out.size(), 2u) << r.out;
        EXPECT_EQ(out[1], out[0] + " runner-name kept");  // same pid, argv[0] as given
    }
}

TEST(ExecAcrossProcesses, MissingProgramReportsFailure) {
    TempDir dir;
    auto r = runProbe({"exec", (dir / "missing").string(), "runvz"}, freshHomes(dir.path()));
    EXPECT_EQ(r.status, 1);
    auto out = splitLines(r.out);
    ASSERT_EQ(out.size(), 2u);
    // The message carries the given argv[0], not the path.
    EXPECT_EQ(out[1], "Failed to exec runvz process.");
}

}  // namespace
}  // namespace tesk::test
