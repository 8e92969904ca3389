#pragma once

// Turns log entries into error reports: notices and warnings become
// breadcrumbs (level warning, category = the label), errors and criticals
// become events. Entries below notice are dropped whatever the level says.

#include <mutex>

#include "TeskEngineCore/Logger.hpp"

namespace tesk {

class SentryLogHandler : public LogHandler {
public:
    explicit SentryLogHandler(std::string label, LogMetadata metadata = {}, LogLevel level = LogLevel::info);

    void log(const LogEntry& entry) override;
    LogLevel logLevel() const override;
    void setLogLevel(LogLevel level) override;
    LogMetadata metadata() const override;
    void setMetadata(const LogMetadata& metadata) override;
    void setMetadataValue(const std::string& key, std::optional<std::string> value);

    const std::string& label() const { return label_; }

private:
    std::string label_;
    mutable std::mutex mutex_;
    LogMetadata metadata_;
    LogLevel level_;
};

}  // namespace tesk
