#pragma once

// A log handler that keeps every entry, and a scope that makes it the core
// library's logger, for tests that check what was logged.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk::test {

class CapturedLog : public LogHandler {
public:
    void log(const LogEntry& entry) override {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    LogLevel logLevel() const override { return LogLevel::trace; }
    void setLogLevel(LogLevel) override {}

    std::vector<LogEntry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::string> messages(LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& e : entries()) {
            if (e.level == level) out.push_back(e.message);
        }
        return out;
    }
    std::string all() const {
        std::string s;
        for (const auto& e : entries()) s += e.message + "\n";
        return s;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

// Installs a capturing logger as the core library's logger for the scope.
class ScopedCapturedLog {
public:
    ScopedCapturedLog() : handler(std::make_shared<CapturedLog>()) {
        previous_ = TeskEngineCoreLogger::shared().logger();
        TeskEngineCoreLogger::shared().setLogger(std::make_shared<Logger>("test", handler));
    }
    ~ScopedCapturedLog() { TeskEngineCoreLogger::shared().setLogger(previous_); }
    std::shared_ptr<CapturedLog> handler;

private:
    std::shared_ptr<Logger> previous_;
};

}  // namespace tesk::test
