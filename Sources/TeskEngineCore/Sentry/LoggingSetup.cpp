/*
 * Chooses the process's log handlers from environment variables and installs them once. configure
 * copies the variables into a map, gives LoggingSystem a factory that holds this map, and only
 * then makes the logger and shares it. makeHandler takes its settings from the map alone, so later
 * changes to the environment do not alter what the factory chooses. It picks the output first,
 * then sets the level, and last wraps the result with the error reporter's handler.
 */
#include "TeskEngineCore/Sentry/LoggingSetup.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "TeskEngineCore/Foundation/FileLogHandler.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/LoggingSystem.hpp"
#include "TeskEngineCore/Foundation/MultiplexLogHandler.hpp"
#include "TeskEngineCore/Foundation/StreamLogHandler.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Sentry/SentryLogHandler.hpp"

namespace tesk {

namespace {

std::optional<std::string> lookup(const std::map<std::string, std::string>& env, const char* key) {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

std::string lowercased(std::string s) {
    // Taken as unsigned char because tolower is undefined for negative values, which a plain char
    // may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::map<std::string, std::string> captureEnvironment() {
    std::map<std::string, std::string> env;
    for (const char* key : {LoggingSetup::Environment::logFile, LoggingSetup::Environment::logStdout,
                            LoggingSetup::Environment::logLevel, GlobalConfig::Environment::Keys::sentryDSN}) {
        // An unset variable gets no entry, while one set to an empty string does and counts as
        // set: an empty logStdout selects standard output.
        if (const char* v = std::getenv(key)) env[key] = v;
    }
    return env;
}

std::mutex gConfigureMutex;

}  // namespace

std::shared_ptr<LogHandler> LoggingSetup::makeHandler(const std::string& label,
                                                      const std::map<std::string, std::string>& env) {
    using Target = StreamLogHandler::Target;
    std::shared_ptr<LogHandler> handler = std::make_shared<StreamLogHandler>(label, Target::standardError);
    // A set logFile wins: logStdout is then not looked at, even when the file is refused and
    // standard error stays the only output.
    if (auto file = lookup(env, Environment::logFile)) {
        // A refused place is said once; the lines still reach standard error.
        if (auto fileHandler = makeFileLogHandler(label, std::filesystem::path(*file))) {
            handler = std::make_shared<MultiplexLogHandler>(std::vector<std::shared_ptr<LogHandler>>{
                std::move(fileHandler), std::make_shared<StreamLogHandler>(label, Target::standardError)});
        }
    } else if (auto toStdout = lookup(env, Environment::logStdout); toStdout && lowercased(*toStdout) != "false") {
        handler = std::make_shared<StreamLogHandler>(label, Target::standardOutput);
    }
    // The level goes to the handler chosen so far, before the reporter's joins it with a level of
    // its own. A name that gives no level changes nothing.
    if (auto levelName = lookup(env, Environment::logLevel)) {
        if (auto level = logLevelFromName(*levelName)) handler->setLogLevel(*level);
    }
    if (lookup(env, GlobalConfig::Environment::Keys::sentryDSN)) {
        handler = std::make_shared<MultiplexLogHandler>(std::vector<std::shared_ptr<LogHandler>>{
            handler, std::make_shared<SentryLogHandler>(label, LogMetadata{}, LogLevel::info)});
    }
    return handler;
}

std::shared_ptr<Logger> LoggingSetup::configure(const std::string& label) {
    std::lock_guard lock(gConfigureMutex);
    static std::shared_ptr<Logger> configured;
    // A later call with another label still gets the first logger, and the factory is not
    // installed again.
    if (configured) return configured;
    auto env = captureEnvironment();
    // The map is captured by copy, since the factory can outlive this call's local.
    LoggingSystem::bootstrap([env](const std::string& l) { return makeHandler(l, env); });
    configured = LoggingSystem::makeLogger(label);
    TeskEngineCoreLogger::shared().setLogger(configured);
    return configured;
}

}  // namespace tesk
