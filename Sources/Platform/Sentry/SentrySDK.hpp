#pragma once

// A small error-reporting client. Events carry the scope's tags and the
// breadcrumbs recorded so far; each is posted as one envelope to the
// endpoint named by the DSN, from a background thread. Everything is a no-op
// until start() succeeds with a valid DSN.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tesk::platform {

enum class SentryLevel { debug, info, warning, error, fatal };
std::string_view sentryLevelName(SentryLevel level);

struct SentryBreadcrumb {
    std::string category;
    std::string message;
    SentryLevel level = SentryLevel::info;
    std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
};

struct SentryEvent {
    std::string message;
    SentryLevel level = SentryLevel::error;
    std::map<std::string, std::string> tags;  // merged over the scope's tags
    nlohmann::json contexts = nlohmann::json::object();
    nlohmann::json extra = nlohmann::json::object();
    // An error's type and text, sent as the event's exception.
    std::optional<std::pair<std::string, std::string>> exception;
};

struct SentryOptions {
    std::string dsn;
    bool debug = false;
    std::string environment;
    bool enableSigtermReporting = false;
    double tracesSampleRate = 0;
    std::map<std::string, std::string> tags;  // the initial scope
    std::size_t maxBreadcrumbs = 100;
};

// scheme://public_key[:secret]@host[:port]/[path/]project_id
struct SentryDSN {
    std::string scheme, publicKey, secretKey, host, path, projectId;
    std::optional<uint16_t> port;

    static std::optional<SentryDSN> parse(std::string_view text);
    std::string envelopeURL() const;
    std::string authHeader() const;
};

class SentrySDK {
public:
    // Starts the client once per process; later calls are ignored. A DSN that
    // does not parse leaves the client off.
    static void start(const SentryOptions& options);
    static bool isEnabled();
    static std::optional<SentryOptions> options();

    static void capture(SentryEvent event);
    static void addBreadcrumb(SentryBreadcrumb breadcrumb);
    // Waits until every queued envelope is sent, at most the timeout. Returns
    // whether the queue drained.
    static bool flush(std::chrono::milliseconds timeout);
    // Flushes for up to two seconds, then stops the client.
    static void close();
};

}  // namespace tesk::platform
