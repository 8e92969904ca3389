/*
 * Picks where the server's log lines go and how detailed they are: standard output when no log
 * file is asked for, otherwise a file, with standard error as the fallback when the file handler
 * cannot be made.
 */
#include "TeskEngineServer/Core/ServerLogging.hpp"

#include "TeskEngineCore/Foundation/FileLogHandler.hpp"
#include "TeskEngineCore/Foundation/StreamLogHandler.hpp"

namespace tesk::server {

std::shared_ptr<LogHandler> ServerLogging::makeHandler(const std::string& label,
                                                       const std::optional<std::string>& logFile,
                                                       const std::optional<std::string>& logLevel,
                                                       const std::filesystem::path& logDir) {
    std::shared_ptr<LogHandler> handler;
    if (logFile) {
        // An empty name asks for the default file in the log directory; a relative one is resolved
        // against the current working directory.
        std::filesystem::path path = logFile->empty() ? logDir / logFileName
                                                      : std::filesystem::absolute(*logFile);
        handler = makeFileLogHandler(label, path);
        // A refused place is said once, and the lines go to standard error.
        if (!handler) handler = std::make_shared<StreamLogHandler>(label, StreamLogHandler::Target::standardError);
    } else {
        handler = std::make_shared<StreamLogHandler>(label, StreamLogHandler::Target::standardOutput);
    }
    handler->setLogLevel(LogLevel::info);
    // A name that is not a known level leaves info in force.
    if (logLevel) {
        if (auto level = logLevelFromName(*logLevel)) handler->setLogLevel(*level);
    }
    return handler;
}

}  // namespace tesk::server
