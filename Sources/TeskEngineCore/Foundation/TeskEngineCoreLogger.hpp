#pragma once

// The shared holder of the core library's logger, and the set-up that picks
// the process's log handlers from the environment.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk {

class TeskEngineCoreLogger {
public:
    struct Environment {
        static constexpr const char* logFile = "TESK_ENGINE_LOG_FILE";
        static constexpr const char* logStdout = "TESK_ENGINE_LOG_STDOUT";
        static constexpr const char* logLevel = "TESK_ENGINE_LOG_LEVEL";
    };

    static TeskEngineCoreLogger& shared();

    // Null while the process has none; core code then logs nothing.
    std::shared_ptr<Logger> logger() const;
    void setLogger(std::shared_ptr<Logger> logger);

    // Installs the handler factory chosen from the environment as it is now,
    // makes a logger with the label, stores it in shared() and returns it.
    // A second call returns the logger the first one made.
    static std::shared_ptr<Logger> configure(const std::string& label);

    // The handler the set-up chooses for a label under the given variables
    // (name -> value; a missing name is unset).
    static std::shared_ptr<LogHandler> makeHandler(const std::string& label,
                                                   const std::map<std::string, std::string>& environment);

private:
    TeskEngineCoreLogger() = default;
    mutable std::mutex mutex_;
    std::shared_ptr<Logger> logger_;
};

}  // namespace tesk
