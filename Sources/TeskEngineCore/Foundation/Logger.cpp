/*
 * Filters entries by level and passes the rest to a shared handler, and supplies the log clock and
 * the metadata merge. A logger keeps no level of its own: it reads and sets the handler's, so a
 * change made through one logger shows in every logger that shares the handler. The fixed time is
 * process-wide state held in two atomics.
 */
#include "TeskEngineCore/Foundation/Logger.hpp"

#include <array>
#include <atomic>

namespace tesk {

namespace {
// Indexed by the enum's value, so the order must match LogLevel's; the lookups in both directions
// depend on it.
constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug",   "info",    "notice",
                                                         "warning", "error", "critical"};
}

std::string_view logLevelName(LogLevel level) { return kLevelNames[static_cast<size_t>(level)]; }

std::optional<LogLevel> logLevelFromName(std::string_view name) {
    for (size_t i = 0; i < kLevelNames.size(); ++i) {
        if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
    }
    return std::nullopt;
}

Logger::Logger(std::string label, std::shared_ptr<LogHandler> handler)
    : label_(std::move(label)), handler_(std::move(handler)) {}

LogLevel Logger::logLevel() const { return handler_ ? handler_->logLevel() : LogLevel::critical; }

void Logger::setLogLevel(LogLevel level) {
    if (handler_) handler_->setLogLevel(level);
}

void Logger::log(LogLevel level, std::string message, LogMetadata metadata, std::string source,
                 const char* file, const char* function, unsigned line) const {
    // Tested before the LogEntry is built, so a refused entry never reaches the handler. Without a
    // handler everything is dropped, critical entries included.
    if (!handler_ || level < handler_->logLevel()) return;
    handler_->log(LogEntry{level, std::move(message), std::move(metadata), std::move(source), file,
                           function, line});
}

namespace {
std::atomic<bool> gClockFixed{false};
std::atomic<int64_t> gFixedTimeNs{0};
}  // namespace

std::chrono::system_clock::time_point LogClock::now() {
    if (gClockFixed.load()) {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(gFixedTimeNs.load())));
    }
    return std::chrono::system_clock::now();
}

void LogClock::setFixedTime(std::optional<std::chrono::system_clock::time_point> time) {
    if (time) {
        // The time is stored before the flag is raised, so a thread that sees the flag set also
        // finds the time.
        gFixedTimeNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count());
        gClockFixed.store(true);
    } else {
        gClockFixed.store(false);
    }
}

LogMetadata mergeMetadata(const LogMetadata& handlerMetadata, const LogMetadata& entryMetadata) {
    LogMetadata merged = handlerMetadata;
    for (const auto& [k, v] : entryMetadata) merged[k] = v;
    return merged;
}

}  // namespace tesk
