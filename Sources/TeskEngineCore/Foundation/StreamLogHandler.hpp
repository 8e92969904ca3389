#pragma once

// Console handler: one line per entry on standard error or standard output,
//   <local time %Y-%m-%dT%H:%M:%S%z> <level> <label>: k=v ... [<source>] <message>

#include <mutex>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk {

class StreamLogHandler : public BasicLogHandler {
public:
    enum class Target { standardError, standardOutput };

    StreamLogHandler(std::string label, Target target, LogLevel level = LogLevel::info);

    void log(const LogEntry& entry) override;

    // The line for an entry at a time, without writing it.
    std::string formatLine(const LogEntry& entry, std::chrono::system_clock::time_point time) const;

private:
    std::string label_;
    Target target_;
};

}  // namespace tesk
