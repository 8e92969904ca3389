/*
 * Fans one log call out to a list of handlers and folds their levels and metadata into one answer.
 * Null handlers are dropped in the constructor, so the loops dereference without a check.
 */
#include "TeskEngineCore/Foundation/MultiplexLogHandler.hpp"

#include <algorithm>

namespace tesk {

MultiplexLogHandler::MultiplexLogHandler(std::vector<std::shared_ptr<LogHandler>> handlers)
    : handlers_(std::move(handlers)) {
    std::erase(handlers_, nullptr);
}

void MultiplexLogHandler::log(const LogEntry& entry) {
    for (const auto& h : handlers_) {
        // The combined level admits what the lowest handler wants, so each one's own level is
        // tested again: with info and error handlers, a warning reaches only the first.
        if (entry.level >= h->logLevel()) h->log(entry);
    }
}

LogLevel MultiplexLogHandler::logLevel() const {
    LogLevel lowest = LogLevel::critical;
    for (const auto& h : handlers_) lowest = std::min(lowest, h->logLevel());
    return lowest;
}

void MultiplexLogHandler::setLogLevel(LogLevel level) {
    for (const auto& h : handlers_) h->setLogLevel(level);
}

LogMetadata MultiplexLogHandler::metadata() const {
    LogMetadata merged;
    // On a shared key the later handler's value wins.
    for (const auto& h : handlers_) merged = mergeMetadata(merged, h->metadata());
    return merged;
}

void MultiplexLogHandler::setMetadata(const LogMetadata& metadata) {
    for (const auto& h : handlers_) h->setMetadata(metadata);
}

}  // namespace tesk
