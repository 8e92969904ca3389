#pragma once

// Turns log entries into error reports: notices and warnings become
// breadcrumbs (level warning, category = the label), errors and criticals
// become events. Entries below notice are dropped whatever the level says.

#include <mutex>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk {

class SentryLogHandler : public BasicLogHandler {
public:
    explicit SentryLogHandler(std::string label, LogMetadata metadata = {}, LogLevel level = LogLevel::info);

    void log(const LogEntry& entry) override;

    const std::string& label() const { return label_; }

private:
    std::string label_;
};

}  // namespace tesk
