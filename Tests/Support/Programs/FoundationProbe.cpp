// A small program the cross-process tests run to exercise the engine
// foundation in a process of its own. The first argument picks the action.

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Sentry/SentrySDK.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"
#include "TeskEngineCore/Sentry/SentryBreadcrumb.hpp"
#include "TeskEngineCore/Sentry/SentryConfig.hpp"
#include "TeskEngineCore/Sentry/SentryError.hpp"
#include "TeskEngineCore/Foundation/SignalHandler.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Sentry/LoggingSetup.hpp"

using namespace tesk;

namespace {

// main catches GlobalConfigError around this call, so read shared() here and not from a static,
// where a failure would end the process before main could report it.
nlohmann::json configJSON() {
    const auto& c = GlobalConfig::shared();
    return {{"teskDirURL", c.teskDirURL.string()}, {"dataDirURL", c.dataDirURL.string()},
            {"imageDirURL", c.imageDirURL.string()}, {"ipswDirURL", c.ipswDirURL.string()},
            {"tmpDirURL", c.tmpDirURL.string()},   {"runDirURL", c.runDirURL.string()},
            {"logDirURL", c.logDirURL.string()},   {"vmLogDirURL", c.vmLogDirURL.string()},
            {"socketPath", c.socketPath}};
}

nlohmann::json identity() {
    std::vector<gid_t> groups(256);
    // getgroups fills at most 256 ids and returns how many there are: with 3 groups the vector
    // shrinks to 3. It fails with -1 when they do not fit, and the list is then reported empty.
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return {{"uid", getuid()}, {"euid", geteuid()}, {"gid", getgid()}, {"egid", getegid()}, {"groups", groups}};
}

// Every level once, then entries with metadata.
void logEverything(Logger& logger) {
    logger.trace("trace entry");
    logger.debug("debug entry");
    logger.info("info entry");
    logger.notice("notice entry");
    logger.warning("warning entry");
    logger.error("error entry", {{"vm", "builder-1"}});
    logger.critical("critical entry");
    // The keys are given out of alphabetical order, so the output shows in which order the
    // metadata is written.
    logger.info("entry with metadata", {{"b", "2"}, {"a", "1"}});
}

int runLog(const std::vector<std::string>& args) {
    // log <label> [epoch seconds for a fixed clock]
    if (args.size() >= 2) {
        // Fixed before the logger is configured, so that even its first line carries the given
        // time. An argument of 0 means 1970-01-01 00:00:00 UTC.
        LogClock::setFixedTime(std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(args[1]))));
    }
    auto logger = LoggingSetup::configure(args.at(0));
    // Configuring again under another label must hand back the first logger, and the shared
    // accessor must agree. Otherwise status 3 sets this case apart from the other failures.
    auto again = LoggingSetup::configure("another label");
    if (again != logger || TeskEngineCoreLogger::shared().logger() != logger) {
        std::cout << "configure returned a second logger\n";
        return 3;
    }
    logEverything(*logger);
    return 0;
}

int runLogAs(const std::vector<std::string>& args) {
    // log-as <label> <user>: a line logged while the thread works as the
    // user, as a root command with a machine user does.
    auto logger = LoggingSetup::configure(args.at(0));
    // Looked up after the logger is configured, so that the logger is set up under the process's
    // own identity and only the line below is written as the user. An unknown user ends with
    // status 2 and nothing logged.
    auto identity = FileSystemIdentity::ofUser(args.at(1));
    if (!identity) return 2;
    // The switch is tied to this object's scope, so the log call has to stay between here and the
    // return.
    ActingAs asUser(identity);
    logger->info("a line of the command");
    return 0;
}

int runSentry(const std::vector<std::string>& args) {
    // sentry [endpoint]: an endpoint given here starts the client even when
    // TESK_ENGINE_SENTRY_DSN is unset, so the helpers' own check shows.
    if (!args.empty()) {
        // The argument wins, and the environment is read only without one. With neither, configure
        // is not called at all and the same calls below run without a client.
        SentryConfig::configure(args[0]);
    } else if (auto dsn = GlobalConfig::Environment::sentryDSN()) {
        SentryConfig::configure(*dsn);
    }
    auto logger = LoggingSetup::configure("com.brenlow.tesk-engine.runvz");
    // Breadcrumbs travel with events captured after them, so this comes before the log entries and
    // the captures.
    crumble(BreadcrumbCategory::vmLifecycle, "starting machine");
    logEverything(*logger);
    // The two captures take different overloads: a plain message with extra data, then an error
    // object with a text beside it.
    SentryError::capture("runner exited", SentryLevel::warning, nlohmann::json{{"status", 3}});
    SentryError::capture(RunVZHelperError::failedExec(), "launch failed", SentryLevel::error);
    // Waits up to ten seconds for queued events to go out. The exit status is 0 either way, so a
    // caller has to read the printed word to learn the outcome.
    bool drained = platform::SentrySDK::flush(std::chrono::seconds(10));
    std::cout << (drained ? "flushed" : "not flushed") << std::endl;
    return 0;
}

int runSentryFlush(const std::vector<std::string>& args) {
    // sentry-flush <limit ms>: one event, then a flush bounded by the limit.
    if (auto dsn = GlobalConfig::Environment::sentryDSN()) SentryConfig::configure(*dsn);
    SentryError::capture("flush probe");
    // Started after the capture, so that only the flush is measured, and on the steady clock,
    // which a change of the system time does not move.
    auto start = std::chrono::steady_clock::now();
    bool drained = SentryConfig::flush(std::chrono::milliseconds(std::stoll(args.at(0))));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << nlohmann::json{{"drained", drained}, {"elapsedMs", elapsed.count()}}.dump() << std::endl;
    return 0;
}

int runSignal(const std::vector<std::string>& args) {
    // Anything other than the exact text SIGINT selects SIGTERM.
    int sig = args.at(0) == "SIGINT" ? SIGINT : SIGTERM;
    // The callback may run on another thread than the command loop, so it builds the whole line
    // first and hands it to one write, apart from std::cout. On Linux gettid() equals getpid()
    // only on the main thread, which is how it tells where it runs.
    auto handler = std::make_unique<SignalHandler>(sig, [] {
        std::string line = "caught on " + std::string(gettid() == getpid() ? "main" : "background") + "\n";
        (void)!write(STDOUT_FILENO, line.data(), line.size());
    });
    // Printed only once the handler is in place: a signal sent before this line could still meet
    // the default action and kill the process. std::endl flushes, which matters when stdout is a
    // pipe.
    std::cout << "ready" << std::endl;
    // Each command is answered on its own line, so the test knows it took effect before sending
    // the next signal. The loop ends when stdin closes.
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "cancel") {
            handler->cancel();
            std::cout << "cancelled" << std::endl;
        } else if (command == "drop") {
            // Unlike cancel, this destroys the object. A cancel needs the object, so it has to be
            // sent before a drop.
            handler.reset();
            std::cout << "dropped" << std::endl;
        } else if (command == "ping") {
            std::cout << "pong" << std::endl;
        }
    }
    return 0;
}

int runOwner(const std::vector<std::string>& users) {
    // Switches to each user in turn, reporting each outcome on its own line.
    int status = 0;
    // All switches happen in this one process, so each starts from the identity the previous one
    // left. A failure does not stop the loop, but makes the final status 1.
    for (const auto& user : users) {
        try {
            const auto note = RunVZHelper::setProcessOwner(user);
            // Read after the switch, and again in the failure case, so that the test sees the real
            // ids and groups and not just what the call claims.
            nlohmann::json outcome{{"ok", true}, {"identity", identity()}};
            if (note) outcome["note"] = *note;
            std::cout << outcome.dump() << std::endl;
        } catch (const TeskEngineError& e) {
            std::cout << nlohmann::json{{"ok", false}, {"error", e.errorMessage()}, {"identity", identity()}}.dump()
                      << std::endl;
            status = 1;
        }
    }
    return status;
}

int runBundleOwner(const std::vector<std::string>& args) {
    try {
        // Built afresh from the environment instead of taken from shared(), and inside the try so
        // that a TeskEngineError from it is printed too.
        const GlobalConfig layout(GlobalConfig::environmentLayout());
        RunVZHelper::setBundleOwner(layout, args.at(0), args.at(1));
        std::cout << "ok" << std::endl;
        return 0;
    } catch (const TeskEngineError& e) {
        std::cout << e.errorMessage() << std::endl;
        return 1;
    }
}

int runExec(const std::vector<std::string>& args) {
    // A successful exec keeps the process id, so the test can compare this with what the new
    // program reports. It must be flushed here, since exec discards whatever is still in the
    // stream's buffer.
    std::cout << getpid() << std::endl;
    try {
        // The first argument is the program and the rest are its own arguments: "/bin/echo a b"
        // passes "/bin/echo" and {"a", "b"}.
        RunVZHelper::exec(args.at(0), std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const TeskEngineError& e) {
        std::cout << e.errorMessage() << std::endl;
    }
    // Reached only when the process was not replaced.
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: foundation-probe <config|config-twice|log|log-as|sentry|signal|owner|bundle-owner|exec> ...\n";
        return 64;
    }
    std::string action = argv[1];
    // Holds what follows the action: "log x 5" gives {"x", "5"}. It is empty when the action
    // stands alone, and the actions read required arguments with at(), which throws when one is
    // missing.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (action == "config") {
        // As the programs' entries do when the directories cannot be made.
        try {
            std::cout << configJSON().dump() << std::endl;
        } catch (const GlobalConfigError& e) {
            std::cerr << e.errorMessage() << std::endl;
            return 1;
        }
        return 0;
    }
    if (action == "log") return runLog(args);
    if (action == "log-as") return runLogAs(args);
    if (action == "sentry") return runSentry(args);
    if (action == "sentry-flush") return runSentryFlush(args);
    if (action == "signal") return runSignal(args);
    if (action == "owner") return runOwner(args);
    if (action == "bundle-owner") return runBundleOwner(args);
    if (action == "exec") return runExec(args);
    std::cerr << "unknown action " << action << "\n";
    return 64;
}
