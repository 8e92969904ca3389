/*
 * Sorts log entries by level into three paths: dropped, kept as a breadcrumb, or sent as an event
 * of their own. The handler's metadata is merged with the entry's first, but just the event path
 * uses the result.
 */
#include "TeskEngineCore/Sentry/SentryLogHandler.hpp"

#include <filesystem>

#include "Platform/Sentry/SentrySDK.hpp"

namespace tesk {

SentryLogHandler::SentryLogHandler(std::string label, LogMetadata metadata, LogLevel level)
    : BasicLogHandler(level, std::move(metadata)), label_(std::move(label)) {}

void SentryLogHandler::log(const LogEntry& entry) {
    LogMetadata merged;
    {
        // Guards metadata_ for the merge alone; the SDK calls below run on the local copy with the
        // lock released.
        std::lock_guard lock(stateMutex_);
        merged = mergeMetadata(metadata_, entry.metadata);
    }
    switch (entry.level) {
        case LogLevel::trace:
        case LogLevel::debug:
        case LogLevel::info:
            return;
        case LogLevel::notice:
        case LogLevel::warning:
            platform::SentrySDK::addBreadcrumb(
                {label_, entry.message, platform::SentryLevel::warning, std::chrono::system_clock::now()});
            return;
        case LogLevel::error:
        case LogLevel::critical: {
            platform::SentryEvent event;
            event.message = entry.message;
            event.level = entry.level == LogLevel::critical ? platform::SentryLevel::fatal : platform::SentryLevel::error;
            event.tags = {{"logger", label_}, {"source", entry.source}};
            // Keeps the last path component, so "/src/VM/A.cpp" is reported as "A.cpp". Null
            // pointers become "" because building a string or path from null is undefined.
            event.contexts["code"] = {
                {"file", std::filesystem::path(entry.file ? entry.file : "").filename().string()},
                {"function", entry.function ? entry.function : ""},
                {"line", entry.line},
            };
            for (const auto& [k, v] : merged) event.extra[k] = v;
            platform::SentrySDK::capture(std::move(event));
            return;
        }
    }
}

}  // namespace tesk
