#pragma once

// Passes each entry to every handler whose level admits it, in order. Its own
// level is the lowest of its handlers'; setting it sets every handler's.

#include <vector>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk {

class MultiplexLogHandler : public LogHandler {
public:
    explicit MultiplexLogHandler(std::vector<std::shared_ptr<LogHandler>> handlers);

    void log(const LogEntry& entry) override;
    LogLevel logLevel() const override;
    void setLogLevel(LogLevel level) override;
    LogMetadata metadata() const override;
    void setMetadata(const LogMetadata& metadata) override;

    const std::vector<std::shared_ptr<LogHandler>>& handlers() const { return handlers_; }

private:
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

}  // namespace tesk
