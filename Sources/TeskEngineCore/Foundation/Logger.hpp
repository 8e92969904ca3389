#pragma once

// The structured-logging interface every program logs through: a Logger has a
// label, a level and metadata, and passes each entry to its LogHandler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

enum class LogLevel : uint8_t { trace, debug, info, notice, warning, error, critical };

std::string_view logLevelName(LogLevel level);
// Exactly one of the seven names ("trace" ... "critical"), else nullopt.
std::optional<LogLevel> logLevelFromName(std::string_view name);

using LogMetadata = std::map<std::string, std::string>;

struct LogEntry {
    LogLevel level;
    std::string message;
    LogMetadata metadata;  // empty when the entry carries none
    std::string source;    // module that logged, e.g. "TeskEngineCore"
    const char* file;
    const char* function;
    unsigned line;
};

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void log(const LogEntry& entry) = 0;
    virtual LogLevel logLevel() const = 0;
    virtual void setLogLevel(LogLevel level) = 0;
    virtual LogMetadata metadata() const { return {}; }
    virtual void setMetadata(const LogMetadata&) {}
};

// The level and metadata that every handler keeps, guarded by one mutex that
// subclasses share for their own state.
class BasicLogHandler : public LogHandler {
public:
    LogLevel logLevel() const override {
        std::lock_guard lock(stateMutex_);
        return level_;
    }
    void setLogLevel(LogLevel level) override {
        std::lock_guard lock(stateMutex_);
        level_ = level;
    }
    LogMetadata metadata() const override {
        std::lock_guard lock(stateMutex_);
        return metadata_;
    }
    void setMetadata(const LogMetadata& metadata) override {
        std::lock_guard lock(stateMutex_);
        metadata_ = metadata;
        metadataChanged();
    }
    // Sets one key; nullopt removes it.
    void setMetadataValue(const std::string& key, std::optional<std::string> value) {
        std::lock_guard lock(stateMutex_);
        if (value) {
            metadata_[key] = std::move(*value);
        } else {
            metadata_.erase(key);
        }
        metadataChanged();
    }

protected:
    explicit BasicLogHandler(LogLevel level = LogLevel::info, LogMetadata metadata = {})
        : level_(level), metadata_(std::move(metadata)) {}
    // Runs with stateMutex_ held after the metadata changed.
    virtual void metadataChanged() {}

    mutable std::mutex stateMutex_;
    LogLevel level_;
    LogMetadata metadata_;
};

class Logger {
public:
    Logger(std::string label, std::shared_ptr<LogHandler> handler);

    const std::string& label() const { return label_; }
    LogLevel logLevel() const;
    void setLogLevel(LogLevel level);
    std::shared_ptr<LogHandler> handler() const { return handler_; }
    bool enabled(LogLevel level) const { return level >= logLevel(); }
    // The module named in each line; set once, before the logger is shared.
    void setSource(std::string source) { source_ = std::move(source); }
    const std::string& source() const { return source_; }

    void log(LogLevel level, std::string message, LogMetadata metadata = {},
             std::string source = "TeskEngineCore", const char* file = __builtin_FILE(),
             const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const;

    void trace(std::string m, LogMetadata md = {}, const char* file = __builtin_FILE(),
               const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const {
        log(LogLevel::trace, std::move(m), std::move(md), source_, file, function, line);
    }
    void debug(std::string m, LogMetadata md = {}, const char* file = __builtin_FILE(),
               const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const {
        log(LogLevel::debug, std::move(m), std::move(md), source_, file, function, line);
    }
    void info(std::string m, LogMetadata md = {}, const char* file = __builtin_FILE(),
              const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const {
        log(LogLevel::info, std::move(m), std::move(md), source_, file, function, line);
    }
    void notice(std::string m, LogMetadata md = {}, const char* file = __builtin_FILE(),
                const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const {
        log(LogLevel::notice, std::move(m), std::move(md), source_, file, function, line);
    }
    void warning(std::string m, LogMetadata md = {}, const char* file = __builtin_FILE(),
                 const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const {
        log(LogLevel::warning, std::move(m), std::move(md), source_, file, function, line);
    }
    void error(std::string m, LogMetadata md = {}, const char* file = __builtin_FILE(),
               const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const {
        log(LogLevel::error, std::move(m), std::move(md), source_, file, function, line);
    }
    void critical(std::string m, LogMetadata md = {}, const char* file = __builtin_FILE(),
                  const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const {
        log(LogLevel::critical, std::move(m), std::move(md), source_, file, function, line);
    }

private:
    std::string label_;
    std::shared_ptr<LogHandler> handler_;
    std::string source_ = "TeskEngineCore";
};

// The time that log lines carry. A fixed time is a test setting, off by default.
class LogClock {
public:
    static std::chrono::system_clock::time_point now();
    static void setFixedTime(std::optional<std::chrono::system_clock::time_point> time);
};

// Metadata merged the way every handler merges it: the entry's values win.
LogMetadata mergeMetadata(const LogMetadata& handlerMetadata, const LogMetadata& entryMetadata);

}  // namespace tesk
