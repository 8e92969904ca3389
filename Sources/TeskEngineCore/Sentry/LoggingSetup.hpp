#pragma once

// The set-up that picks the process's log handlers from the environment and
// fills the core's shared logger. It sits above the foundation's logging
// because a configured DSN adds the error reporter's handler.

#include <map>
#include <memory>
#include <string>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk {

class LoggingSetup {
public:
    struct Environment {
        static constexpr const char* logFile = "TESK_ENGINE_LOG_FILE";
        static constexpr const char* logStdout = "TESK_ENGINE_LOG_STDOUT";
        static constexpr const char* logLevel = "TESK_ENGINE_LOG_LEVEL";
    };

    // Installs the handler factory chosen from the environment as it is now,
    // makes a logger with the label, stores it in TeskEngineCoreLogger's
    // shared() and returns it. A second call returns the logger the first
    // one made.
    static std::shared_ptr<Logger> configure(const std::string& label);

    // The handler the set-up chooses for a label under the given variables
    // (name -> value; a missing name is unset).
    static std::shared_ptr<LogHandler> makeHandler(const std::string& label,
                                                   const std::map<std::string, std::string>& environment);
};

}  // namespace tesk
