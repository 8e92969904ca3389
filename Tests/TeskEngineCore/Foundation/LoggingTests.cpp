/*
 * Checks the log handlers one by one and then the set-up that combines them. Most format tests
 * call formatLine with a fixed time, so the whole line can be compared, while the file tests write
 * real lines and read them back. The root tests create a machine user to see which files a root
 * process will log to, and skip themselves without root. The last ones cover level filtering
 * across several handlers, the choice of handler by environment, and the shared logger holder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileLogHandler.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/MultiplexLogHandler.hpp"
#include "TeskEngineCore/Sentry/SentryLogHandler.hpp"
#include "TeskEngineCore/Foundation/StreamLogHandler.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Sentry/LoggingSetup.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// 2024-05-01 13:45:07 UTC
const Clock::time_point kFixed = Clock::time_point(std::chrono::seconds(1714571107));

// Builds an entry with a fixed source and call site, so tests vary just the level, message and
// metadata. Console lines show the source as [TeskEngineCore]; file lines leave it out.
LogEntry entry(LogLevel level, std::string message, LogMetadata md = {}) {
    return LogEntry{level, std::move(message), std::move(md), "TeskEngineCore", "/src/VM/VMUtil.cpp", "list", 42};
}

// Gives each test its own temporary directory and a log path in it; the file does not exist until
// a test or a handler makes it.
class FileLogging : public testing::Test {
protected:
    test::TempDir dir;
    // Initialized from dir, so it must stay declared after it.
    fs::path file = dir / "engine.log";
};

TEST_F(FileLogging, LineFormatWithAndWithoutMetadata) {
    FileLogHandler handler("com.brenlow.tesk-engine.runvz", file);
    EXPECT_TRUE(fs::exists(file));  // created, empty, at construction
    EXPECT_EQ(test::readFile(file), "");
    EXPECT_EQ(handler.formatLine(entry(LogLevel::info, "machine started"), kFixed, 4211),
              "2024-05-01 13:45:07 +0000 4211 info com.brenlow.tesk-engine.runvz : machine started\n");

    handler.setMetadata({{"a", "1"}, {"vm", "x"}});
    EXPECT_EQ(handler.formatLine(entry(LogLevel::warning, "m"), kFixed, 7),
              "2024-05-01 13:45:07 +0000 7 warning com.brenlow.tesk-engine.runvz : a=1 vm=x m\n");
    // The entry's value wins and the key shows once.
    EXPECT_EQ(handler.formatLine(entry(LogLevel::error, "m", {{"a", "2"}}), kFixed, 7),
              "2024-05-01 13:45:07 +0000 7 error com.brenlow.tesk-engine.runvz : a=2 vm=x m\n");
    // A value of nullopt removes the key. With both gone, the line has no metadata and no extra
    // space in its place.
    handler.setMetadataValue("vm", std::nullopt);
    handler.setMetadataValue("a", std::nullopt);
    EXPECT_EQ(handler.formatLine(entry(LogLevel::info, "m"), kFixed, 7),
              "2024-05-01 13:45:07 +0000 7 info com.brenlow.tesk-engine.runvz : m\n");
}

TEST_F(FileLogging, ExistingFileIsAppendedNotTruncated) {
    test::writeFile(file, "earlier\n");
    FileLogHandler handler("l", file);
    handler.log(entry(LogLevel::info, "later"));
    std::string text = test::readFile(file);
    EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
    // The line carries the process id of the writer, here this test's own.
    EXPECT_NE(text.find(" " + std::to_string(getpid()) + " info l : later\n"), std::string::npos) << text;
}

// A root process's line written on a thread that works as a machine user
// (a server's call, a root command): the log is the process's, so the line
// reaches a file of root's that the user could not write. A link another
// user put above it leads the log nowhere.
TEST_F(FileLogging, AsRootLinesReachTheProcesssLogFromAMachineUsersThread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    test::SystemUser user("tesklog");
    ASSERT_TRUE(user.ok());
    auto identity = FileSystemIdentity::ofUser(user.name());
    ASSERT_TRUE(identity);
    // The directory becomes root's with mode 0700, so the machine user cannot even reach the log
    // inside it.
    fs::create_directories(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    ::chmod(dir.path().c_str(), 0755);
    const fs::path log = dir / "private" / "server.log";
    // Built while the thread still acts as root; only the logging call below runs under the user's
    // identity.
    FileLogHandler handler("l", log);
    {
        ActingAs asUser(identity);
        handler.log(entry(LogLevel::info, "a call's line"));
    }
    // Read after the identity scope has ended, since the user could not open the file.
    EXPECT_NE(test::readFile(log).find("info l : a call's line\n"), std::string::npos) << test::readFile(log);

    fs::create_directories(dir / "users");
    ASSERT_EQ(::chown((dir / "users").c_str(), user.uid(), user.gid()), 0);
    // The user makes the link, so the link is the user's while the directory it points to is
    // root's.
    test::runAs(user, "ln -s \"$2\" \"$1\"", {(dir / "users" / "logs").string(), (dir / "private").string()});
    // This names the same server.log as before, but by way of the user's link.
    FileLogHandler through("l", dir / "users" / "logs" / "server.log");
    through.log(entry(LogLevel::info, "through the user's link"));
    EXPECT_EQ(test::readFile(log).find("through the user's link"), std::string::npos);
}

// Standard error's text while the work runs.
std::string standardErrorOf(const std::function<void()>& work, const fs::path& scratch) {
    // O_TRUNC empties the scratch file on each call, so one row's text does not run into the next.
    FileDescriptor into(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Keeps a copy of the real standard error on a descriptor of 3 or above, clear of the three
    // standard ones, to put back after the work.
    FileDescriptor saved(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    ::dup2(into.get(), 2);
    work();
    ::dup2(saved.get(), 2);
    return test::readFile(scratch);
}

// What a root process's log takes at its name, walked once: any owner's
// single-link regular file (root's log handed to the machine user by a
// foreground machine stays root's to write); a place the walk refuses is
// said once on standard error by the set-up, which then logs there.
TEST_F(FileLogging, AsRootTheLogTakesAnyOwnersSingleFileAndARefusedPlaceIsSaidOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    test::SystemUser user("tesklog");
    ASSERT_TRUE(user.ok());
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "users");
    ASSERT_EQ(::chown((dir / "users").c_str(), user.uid(), user.gid()), 0);
    // The directory root is now reachable in two ways, directly and through users/logs, which
    // belongs to the machine user.
    test::runAs(user, "ln -s \"$2\" \"$1\"", {(dir / "users" / "logs").string(), (dir / "root").string()});
    test::writeFile(dir / "root" / "handed.log", "");
    // The user owns this file, yet it has one link and sits in root's directory, so it is
    // accepted.
    ASSERT_EQ(::chown((dir / "root" / "handed.log").c_str(), user.uid(), user.gid()), 0);
    test::writeFile(dir / "root" / "other", "root's\n");
    // Both names now share one file with a link count of 2. Writing to twice.log would change
    // other, which is checked at the end.
    fs::create_hard_link(dir / "root" / "other", dir / "root" / "twice.log");
    // Opening a FIFO for writing can wait for a reader, so this row also shows that the set-up
    // does not hang.
    ASSERT_EQ(::mkfifo((dir / "root" / "fifo.log").c_str(), 0600), 0);
    test::writeFile(dir / "root" / "below.log", "");
    // One place for the log and the reason expected in the refusal message.
    struct Row {
        fs::path named;
        std::string refusal;  // empty: the line is written
    } rows[] = {
        {dir / "root" / "new.log", ""},
        {dir / "root" / "handed.log", ""},
        {dir / "root" / "twice.log", "it has more than one link"},
        {dir / "root" / "fifo.log", "it is not a regular file"},
        {dir / "users" / "logs" / "below.log", "it is reached through a link of another user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.named);
        // Declared outside the closure so that the handler can be used once standard error is
        // back.
        std::shared_ptr<FileLogHandler> handler;
        const std::string said = standardErrorOf(
            [&] {
                handler = makeFileLogHandler("l", row.named);
                // Every logger asks for its handler: said once.
                (void)makeFileLogHandler("l2", row.named);
            },
            dir / "stderr");
        if (row.refusal.empty()) {
            ASSERT_TRUE(handler);
            EXPECT_EQ(said, "");
            handler->log(entry(LogLevel::info, "a root line"));
            EXPECT_NE(test::readFile(row.named).find("info l : a root line\n"), std::string::npos);
            continue;
        }
        EXPECT_FALSE(handler);
        // The whole text is compared, so a second message from the l2 call would make this fail.
        EXPECT_EQ(said, "The log file " + row.named.string() + " is refused: " + row.refusal +
                            "; logging to standard error instead\n");
    }
    // The refused names left their targets alone: nothing reached other through its second link,
    // nor below.log through the user's link.
    EXPECT_EQ(test::readFile(dir / "root" / "other"), "root's\n");
    EXPECT_EQ(test::readFile(dir / "root" / "below.log"), "");
}

// The handler makes the file when it is constructed, not when it logs: once the file is removed, a
// further line neither fails the caller nor brings it back.
TEST_F(FileLogging, RemovedFileIsNotRecreated) {
    FileLogHandler handler("l", file);
    handler.log(entry(LogLevel::info, "one"));
    fs::remove(file);
    handler.log(entry(LogLevel::info, "two"));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(FileLogging, InvalidUTF8LineIsDropped) {
    FileLogHandler handler("l", file);
    // The byte 0xff cannot occur in UTF-8. The whole line is left out, not just the bad byte, and
    // the handler still takes the next one.
    handler.log(entry(LogLevel::info, "bad \xff"));
    handler.log(entry(LogLevel::info, "good"));
    std::string text = test::readFile(file);
    EXPECT_EQ(text.find("bad"), std::string::npos);
    EXPECT_NE(text.find("good"), std::string::npos);
}

// Four threads share one handler and write 200 lines each. A line counts as whole when the payload
// is its very end and the label and thread mark are in it; mixed writes would break one of these
// or change the total of 800.
TEST_F(FileLogging, ConcurrentWritersProduceWholeLines) {
    auto handler = std::make_shared<FileLogHandler>("l", file);
    Logger logger("l", handler);
    // Long lines make it more likely that writes which are not kept together show up as torn.
    const std::string payload(3000, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) logger.info("t" + std::to_string(t) + " " + payload);
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(test::readFile(file));
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        // Measures from the last place where the payload starts to the end of the line; this is
        // 3000 only if nothing follows the payload.
        ASSERT_EQ(line.size() - line.rfind(payload), payload.size()) << "torn line " << lines;
        ASSERT_NE(line.find(" info l : t"), std::string::npos) << line.substr(0, 80);
    }
    EXPECT_EQ(lines, 800);
}

TEST(ConsoleLogging, LineFormat) {
    test::ScopedEnv tz("TZ", std::string("UTC"));
    // Makes the C library take up the new TZ before the handler formats local time.
    tzset();
    StreamLogHandler handler("com.brenlow.tesk-engine", StreamLogHandler::Target::standardError);
    EXPECT_EQ(handler.formatLine(entry(LogLevel::notice, "hello"), kFixed),
              "2024-05-01T13:45:07+0000 notice com.brenlow.tesk-engine: [TeskEngineCore] hello\n");

    handler.setMetadata({{"z", "last"}, {"a", "1"}});
    // The entry's a=2 replaces the handler's a=1, and the merged keys come out sorted: a, m, z.
    EXPECT_EQ(handler.formatLine(entry(LogLevel::info, "m", {{"a", "2"}, {"m", "mid"}}), kFixed),
              "2024-05-01T13:45:07+0000 info com.brenlow.tesk-engine: a=2 m=mid z=last [TeskEngineCore] m\n");

    StreamLogHandler unlabeled("", StreamLogHandler::Target::standardOutput);
    // With an empty label, the space before it goes too, so the colon follows the level directly.
    EXPECT_EQ(unlabeled.formatLine(entry(LogLevel::error, "x"), kFixed),
              "2024-05-01T13:45:07+0000 error: [TeskEngineCore] x\n");
}

TEST(ConsoleLogging, LocalTimeCarriesItsOffset) {
    // POSIX counts the offset westward, so -05:30 means east of UTC: 13:45:07 UTC becomes
    // 19:15:07, printed as +0530.
    test::ScopedEnv tz("TZ", std::string("XYZ-05:30"));
    tzset();
    StreamLogHandler handler("l", StreamLogHandler::Target::standardError);
    // The first 25 characters are the date, the T, the time, the offset and one space.
    EXPECT_EQ(handler.formatLine(entry(LogLevel::info, "m"), kFixed).substr(0, 25), "2024-05-01T19:15:07+0530 ");
    unsetenv("TZ");
    // The C library remembers the zone, so it is told again once TZ is unset; otherwise XYZ could
    // stay in force for later tests.
    tzset();
}

// Records what reaches it.
class RecordingHandler : public LogHandler {
public:
    explicit RecordingHandler(LogLevel level) : level_(level) {}
    // Does not compare levels itself, so what it sees shows the filtering done before it.
    void log(const LogEntry& e) override { seen.push_back(e.message); }
    LogLevel logLevel() const override { return level_; }
    void setLogLevel(LogLevel level) override { level_ = level; }
    std::vector<std::string> seen;

private:
    LogLevel level_;
};

TEST(MultiplexLogging, EachHandlerFiltersByItsOwnLevel) {
    auto low = std::make_shared<RecordingHandler>(LogLevel::debug);
    auto high = std::make_shared<RecordingHandler>(LogLevel::error);
    auto mux = std::make_shared<MultiplexLogHandler>(std::vector<std::shared_ptr<LogHandler>>{low, high});
    // The multiplexer reports the lowest level among its handlers. A higher one would make the
    // logger drop debug entries before the low handler could see them.
    EXPECT_EQ(mux->logLevel(), LogLevel::debug);

    Logger logger("l", mux);
    // Below both levels, so neither handler gets it; debug reaches just the low one, and error
    // reaches both.
    logger.trace("t");
    logger.debug("d");
    logger.error("e");
    EXPECT_EQ(low->seen, (std::vector<std::string>{"d", "e"}));
    EXPECT_EQ(high->seen, (std::vector<std::string>{"e"}));

    // Setting the level overwrites that of both handlers, so their former difference is lost.
    mux->setLogLevel(LogLevel::warning);
    EXPECT_EQ(low->logLevel(), LogLevel::warning);
    EXPECT_EQ(high->logLevel(), LogLevel::warning);
}

// The handler the core set-up picks, for a table of environments.
TEST(CoreLoggerSetup, HandlerChoiceFollowsTheEnvironment) {
    test::TempDir dir;
    const std::string file = (dir / "f.log").string();
    // The handlers expected apart from Sentry: one console stream, or a file together with
    // standard error.
    enum Shape { stderrOnly, stdoutOnly, fileAndStderr };
    // An environment and what it should give. For TESK_ENGINE_LOG_STDOUT, "FALSE" and "false" keep
    // standard error, while "0" selects standard output. A log file takes precedence over that
    // variable, and a level in the wrong case, such as "DEBUG", leaves the default of info.
    struct Case {
        std::map<std::string, std::string> env;
        Shape shape;
        LogLevel level;
        bool withSentry;
    } cases[] = {
        {{}, stderrOnly, LogLevel::info, false},
        {{{"TESK_ENGINE_LOG_STDOUT", "FALSE"}}, stderrOnly, LogLevel::info, false},
        {{{"TESK_ENGINE_LOG_STDOUT", "false"}}, stderrOnly, LogLevel::info, false},
        {{{"TESK_ENGINE_LOG_STDOUT", ""}}, stdoutOnly, LogLevel::info, false},
        {{{"TESK_ENGINE_LOG_STDOUT", "0"}}, stdoutOnly, LogLevel::info, false},
        {{{"TESK_ENGINE_LOG_FILE", file}, {"TESK_ENGINE_LOG_STDOUT", "1"}}, fileAndStderr, LogLevel::info, false},
        {{{"TESK_ENGINE_LOG_FILE", file}, {"TESK_ENGINE_LOG_LEVEL", "debug"}}, fileAndStderr, LogLevel::debug, false},
        {{{"TESK_ENGINE_LOG_LEVEL", "DEBUG"}}, stderrOnly, LogLevel::info, false},
        {{{"TESK_ENGINE_LOG_LEVEL", "notice"}}, stderrOnly, LogLevel::notice, false},
        {{{"TESK_ENGINE_SENTRY_DSN", ""}, {"TESK_ENGINE_LOG_LEVEL", "error"}}, stderrOnly, LogLevel::error, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case with " << c.env.size() << " variables, shape " << c.shape);
        auto handler = LoggingSetup::makeHandler("label", c.env);
        // Stands for the handler without Sentry, so the shape checks below are the same for all
        // rows.
        std::shared_ptr<LogHandler> core = handler;
        if (c.withSentry) {
            // With Sentry the result is an outer multiplexer: the ordinary handler comes first and
            // the Sentry handler second.
            auto mux = std::dynamic_pointer_cast<MultiplexLogHandler>(handler);
            ASSERT_TRUE(mux);
            ASSERT_EQ(mux->handlers().size(), 2u);
            auto sentry = std::dynamic_pointer_cast<SentryLogHandler>(mux->handlers()[1]);
            ASSERT_TRUE(sentry);
            EXPECT_EQ(sentry->logLevel(), LogLevel::info);  // the configured level does not reach it
            EXPECT_EQ(sentry->label(), "label");
            EXPECT_EQ(mux->logLevel(), LogLevel::info);     // so notices still get through the logger
            // The rest of the checks go on with the ordinary handler, whose level is the
            // configured one, error, and not the multiplexer's info.
            core = mux->handlers()[0];
        }
        switch (c.shape) {
            case stderrOnly:
            case stdoutOnly: {
                auto stream = std::dynamic_pointer_cast<StreamLogHandler>(core);
                ASSERT_TRUE(stream);
                // The stream's target is found by logging a probe with both outputs captured.
                // Critical is the highest level, so no configured level can hide it.
                testing::internal::CaptureStdout();
                testing::internal::CaptureStderr();
                stream->log(entry(LogLevel::critical, "probe"));
                std::string out = testing::internal::GetCapturedStdout();
                std::string err = testing::internal::GetCapturedStderr();
                // Each output is compared with the shape both ways, so a probe sent to the wrong
                // stream, or to both, fails.
                EXPECT_EQ(out.find("probe") != std::string::npos, c.shape == stdoutOnly);
                EXPECT_EQ(err.find("probe") != std::string::npos, c.shape == stderrOnly);
                break;
            }
            case fileAndStderr: {
                auto mux = std::dynamic_pointer_cast<MultiplexLogHandler>(core);
                ASSERT_TRUE(mux);
                ASSERT_EQ(mux->handlers().size(), 2u);
                // The order counts: the file handler is first and the console handler second.
                auto fileHandler = std::dynamic_pointer_cast<FileLogHandler>(mux->handlers()[0]);
                ASSERT_TRUE(fileHandler);
                EXPECT_EQ(fileHandler->stream().url(), fs::path(file));
                EXPECT_TRUE(std::dynamic_pointer_cast<StreamLogHandler>(mux->handlers()[1]));
                for (const auto& h : mux->handlers()) EXPECT_EQ(h->logLevel(), c.level);
                break;
            }
        }
        // For the file shape this is the multiplexer's level, which equals the configured one
        // because both of its handlers have it.
        EXPECT_EQ(core->logLevel(), c.level);
    }
}

TEST(CoreLoggerHolder, AbsentUntilSetAndSettable) {
    // The holder is shared by the whole process, so its logger is saved here and put back at the
    // end for the tests that follow.
    auto previous = TeskEngineCoreLogger::shared().logger();
    auto logger = std::make_shared<Logger>("server", std::make_shared<RecordingHandler>(LogLevel::info));
    TeskEngineCoreLogger::shared().setLogger(logger);
    EXPECT_EQ(TeskEngineCoreLogger::shared().logger(), logger);
    // Null is accepted and clears the holder, after which logger() returns null again.
    TeskEngineCoreLogger::shared().setLogger(nullptr);
    EXPECT_EQ(TeskEngineCoreLogger::shared().logger(), nullptr);
    TeskEngineCoreLogger::shared().setLogger(previous);
}

}  // namespace
}  // namespace tesk
