/*
 * Runs the probe's log commands with different log variables and users, then reads the log file
 * and the captured streams to see where each entry went and in what form. Golden files fix the
 * exact text, and a table covers the choice of destination and level. The last two tests, which
 * need root to create users, cover whose permissions apply to the log file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "Integration/Foundation/ProbeSupport.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

const std::string kLabel = "com.brenlow.tesk-engine.runvz";
const std::string kFixedEpoch = "1714571107";  // 2024-05-01 13:45:07 UTC

// The pid differs from run to run, so the golden files hold {pid} in its place and it is filled in
// before comparing.
std::string golden(const std::string& name, pid_t pid) {
    auto text = readFile(sourceDir() / "Tests/Integration/Foundation/Golden" / name);
    return replaceAll(text, "{pid}", std::to_string(pid));
}

TEST(LoggingAcrossProcesses, FileAndConsoleLinesMatchGolden) {
    TempDir dir;
    auto env = freshHomes(dir.path());
    // Fixing the zone as well as the epoch makes the printed date and time the same on any host.
    env["TZ"] = "UTC";
    env["TESK_ENGINE_LOG_FILE"] = (dir / "runner.log").string();
    env["TESK_ENGINE_LOG_STDOUT"] = "true";  // not consulted when a file is set
    auto r = runProbe({"log", kLabel, kFixedEpoch}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(dir / "runner.log"), golden("file-log.txt", r.pid));
    EXPECT_EQ(r.err, golden("console-log.txt", r.pid));
    EXPECT_EQ(r.out, "");
}

// FALSE leaves the output on standard error, while an empty value and 0 both move it to standard
// output. A log file adds to standard error and does not replace it. The level is matched by case:
// DEBUG is ignored and the default, which shows info but not debug, stays.
TEST(LoggingAcrossProcesses, EnvironmentPicksDestinationsAndLevel) {
    struct Case {
        std::string name;
        EnvChanges env;
        bool toFile, toStderr, toStdout;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"nothing set", {}, false, true, false, {"info entry", "critical entry"}, {"debug entry", "trace entry"}},
        {"stdout FALSE", {{"TESK_ENGINE_LOG_STDOUT", "FALSE"}}, false, true, false, {"info entry"}, {}},
        {"stdout empty", {{"TESK_ENGINE_LOG_STDOUT", ""}}, false, false, true, {"info entry"}, {}},
        {"stdout 0", {{"TESK_ENGINE_LOG_STDOUT", "0"}}, false, false, true, {"info entry"}, {}},
        {"file and debug", {{"TESK_ENGINE_LOG_FILE", "@"}, {"TESK_ENGINE_LOG_LEVEL", "debug"}}, true, true, false,
         {"debug entry", "info entry"}, {"trace entry"}},
        {"level DEBUG ignored", {{"TESK_ENGINE_LOG_LEVEL", "DEBUG"}}, false, true, false, {"info entry"},
         {"debug entry"}},
        {"level error", {{"TESK_ENGINE_LOG_LEVEL", "error"}}, false, true, false, {"error entry", "critical entry"},
         {"warning entry", "notice entry", "info entry"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "f.log";
        auto env = freshHomes(dir.path());
        // "@" stands for this run's own log file, whose path is not known when the table is built.
        // v is tested first because a change may hold no value.
        for (const auto& [k, v] : c.env) env[k] = (v && *v == "@") ? std::optional<std::string>(file.string()) : v;
        auto r = runProbe({"log", kLabel}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string fileText = readFile(file);
        EXPECT_EQ(fs::exists(file), c.toFile);
        struct Sink {
            const char* name;
            const std::string& text;
            bool used;
        } sinks[] = {{"file", fileText, c.toFile}, {"stderr", r.err, c.toStderr}, {"stdout", r.out, c.toStdout}};
        for (const auto& sink : sinks) {
            // An unused destination must be wholly empty, not just free of the listed entries, so
            // stray output there fails the row.
            if (!sink.used) {
                EXPECT_EQ(sink.text, "") << sink.name;
                continue;
            }
            for (const auto& p : c.present) EXPECT_NE(sink.text.find(p), std::string::npos) << sink.name << ": " << p;
            for (const auto& a : c.absent) EXPECT_EQ(sink.text.find(a), std::string::npos) << sink.name << ": " << a;
        }
    }
}

// Root's command working as the machine user still writes its lines into
// root's log, which that user may not write.
TEST(LoggingAcrossProcesses, AsRootACommandsLineReachesRootsLogFromTheMachineUsersThread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    SystemUser user("tesklogp");
    ASSERT_TRUE(user.ok());
    TempDir dir;
    // Mode 0700 on root's directory keeps the machine user from reaching cli.log at all, so the
    // line can arrive only through root's access.
    fs::create_directories(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    const fs::path log = dir / "private" / "cli.log";
    auto env = freshHomes(dir.path());
    env["TESK_ENGINE_LOG_FILE"] = log.string();
    auto r = runProbe({"log-as", "com.brenlow.tesk-engine", user.name()}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(readFile(log).find("info com.brenlow.tesk-engine : a line of the command\n"), std::string::npos)
        << readFile(log);
}

// An ordinary user's log opens as the kernel lets that user: through
// another ordinary user's link, and on /dev/stderr, a pipe here (a name no
// walk can follow). Only root and work for another user are held to the
// walk's rules.
TEST(LoggingAcrossProcesses, AnOrdinaryUsersLogReachesItsFileThroughAnotherUsersLinkAndStandardError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the two users";
    SystemUser owner("tesklogo"), other("tesklogl");
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(other.ok());
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path mine = dir / "mine", theirs = dir / "theirs";
    fs::create_directories(mine);
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(mine.c_str(), owner.uid(), owner.gid()), 0);
    ASSERT_EQ(::chown(theirs.c_str(), other.uid(), other.gid()), 0);
    // Run as the other user so that the link belongs to it. theirs/logs then points at mine, and
    // theirs/logs/own.log is the file mine/own.log.
    runAs(other, "ln -s \"$2\" \"$1\"", {(theirs / "logs").string(), mine.string()});
    struct Row {
        const char* name;
        std::string logFile;
        fs::path written;  // where the file's line lands
    } rows[] = {
        {"through another user's link", (theirs / "logs" / "own.log").string(), mine / "own.log"},
        {"on standard error", "/dev/stderr", mine / "stderr"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // 2>&1 comes before >/dev/null so that standard error goes to the pipe and only standard
        // output is dropped; the other order would drop both. The pipe to cat is what makes
        // /dev/stderr a pipe, and cat collects it in mine/stderr.
        runAs(owner,
              "cd \"$2\"; env XDG_DATA_HOME=\"$2/d\" XDG_STATE_HOME=\"$2/s\" TESK_ENGINE_LOG_FILE=\"$3\" \"$1\" log "
              "com.brenlow.tesk-engine 2>&1 >/dev/null | cat >\"$2/stderr\"",
              {foundationProbe().string(), mine.string(), row.logFile});
        // The file's form of the line: date, pid, level, label, " :".
        EXPECT_NE(readFile(row.written).find(" info com.brenlow.tesk-engine : info entry"), std::string::npos)
            << readFile(row.written);
        // The probe's standard error lands here in both rows, so a refusal of the log path would
        // show up in this file.
        EXPECT_EQ(readFile(mine / "stderr").find("is refused"), std::string::npos) << readFile(mine / "stderr");
    }
}

}  // namespace
}  // namespace tesk::test
