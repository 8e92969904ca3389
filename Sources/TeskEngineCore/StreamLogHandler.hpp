#pragma once

// Console handler: one line per entry on standard error or standard output,
//   <local time %Y-%m-%dT%H:%M:%S%z> <level> <label>: k=v ... [<source>] <message>

#include <mutex>

#include "TeskEngineCore/Logger.hpp"

namespace tesk {

class StreamLogHandler : public LogHandler {
public:
    enum class Target { standardError, standardOutput };

    StreamLogHandler(std::string label, Target target, LogLevel level = LogLevel::info);

    void log(const LogEntry& entry) override;
    LogLevel logLevel() const override;
    void setLogLevel(LogLevel level) override;
    LogMetadata metadata() const override;
    void setMetadata(const LogMetadata& metadata) override;

    // The line for an entry at a time, without writing it.
    std::string formatLine(const LogEntry& entry, std::chrono::system_clock::time_point time) const;

private:
    std::string label_;
    Target target_;
    mutable std::mutex mutex_;
    LogLevel level_;
    LogMetadata metadata_;
};

}  // namespace tesk
