/*
 * Builds each log entry into one complete line and writes it under a lock that belongs to the
 * console stream. log() formats first, which takes the handler's own state lock just for the
 * metadata merge, and takes the stream lock afterwards. The two locks are therefore never held
 * together.
 */
#include "TeskEngineCore/Foundation/StreamLogHandler.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace {

// One lock per console stream, so lines of different handlers never mix.
std::mutex& streamMutex(StreamLogHandler::Target target) {
    // Static, so two handlers on the same target share a mutex even though each has its own
    // stateMutex_.
    static std::mutex errMutex, outMutex;
    return target == StreamLogHandler::Target::standardError ? errMutex : outMutex;
}

}  // namespace

StreamLogHandler::StreamLogHandler(std::string label, Target target, LogLevel level)
    : BasicLogHandler(level), label_(std::move(label)), target_(target) {}

std::string StreamLogHandler::formatLine(const LogEntry& entry, std::chrono::system_clock::time_point time) const {
    LogMetadata merged;
    {
        std::lock_guard lock(stateMutex_);
        merged = mergeMetadata(metadata_, entry.metadata);
    }
    std::string line;
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    struct tm local {};
    char stamp[64];
    // A time that cannot be converted or formatted gives a placeholder; the entry is still logged.
    if (localtime_r(&t, &local) && std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local) > 0) {
        line += stamp;
    } else {
        line += "<unknown>";
    }
    line += ' ';
    line += logLevelName(entry.level);
    if (!label_.empty()) {
        line += ' ';
        line += label_;
    }
    line += ':';
    if (!merged.empty()) {
        for (const auto& [k, v] : merged) {  // std::map: sorted by key
            line += ' ';
            line += k;
            line += '=';
            line += v;
        }
    }
    line += " [";
    line += entry.source;
    line += "] ";
    line += entry.message;
    line += '\n';
    return line;
}

void StreamLogHandler::log(const LogEntry& entry) {
    std::string line = formatLine(entry, LogClock::now());
    std::lock_guard lock(streamMutex(target_));
    (void)tryWriteAll(target_ == Target::standardError ? STDERR_FILENO : STDOUT_FILENO, line);
}

}  // namespace tesk
