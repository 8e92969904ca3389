#pragma once

// The engine server's own logger and the handler its logging bootstrap picks:
// standard output, or instead the file named by LOG_FILE, at LOG_LEVEL.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk::server {

struct ServerLogging {
    static constexpr const char* label = "com.brenlow.tesk-engine.server";
    static constexpr const char* logFileName = "com.brenlow.tesk-engine.server.log";
    struct Environment {
        static constexpr const char* logFile = "LOG_FILE";
        static constexpr const char* logLevel = "LOG_LEVEL";
    };

    // The handler for a label under the given variables (LOG_FILE and
    // LOG_LEVEL only; a missing name is unset). An empty LOG_FILE means the
    // server's log file in the log directory. A log place the walk refuses
    // is said once on standard error, where the lines then go.
    static std::shared_ptr<LogHandler> makeHandler(const std::string& label,
                                                   const std::optional<std::string>& logFile,
                                                   const std::optional<std::string>& logLevel,
                                                   const std::filesystem::path& logDir);
};

}  // namespace tesk::server
