#include "Platform/Sentry/SentrySDK.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace tesk::platform {

namespace {

constexpr const char* kClientName = "tesk-engine.native";
constexpr const char* kClientVersion = "0.1.0";
constexpr std::size_t kMaxQueuedEnvelopes = 100;

std::string hexUUID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::string isoTime(std::chrono::system_clock::time_point tp) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    struct tm utc {};
    gmtime_r(&secs, &utc);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
    return out;
}

class Client {
public:
    Client(SentryOptions options, SentryDSN dsn) : options_(std::move(options)), dsn_(std::move(dsn)) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        worker_ = std::thread([this] { run(); });
    }

    const SentryOptions& options() const { return options_; }

    void addBreadcrumb(const SentryBreadcrumb& crumb) {
        std::lock_guard lock(mutex_);
        breadcrumbs_.push_back(crumb);
        while (breadcrumbs_.size() > options_.maxBreadcrumbs) breadcrumbs_.pop_front();
        debug("added breadcrumb in category " + crumb.category);
    }

    void capture(const SentryEvent& event) {
        nlohmann::json payload;
        std::string eventID = hexUUID();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            payload = buildEvent(event, eventID);
            if (queue_.size() >= kMaxQueuedEnvelopes) {
                debug("queue full, dropping event");
                return;
            }
            queue_.push_back(buildEnvelope(payload, eventID));
            ++pending_;
        }
        debug("captured event " + eventID);
        cv_.notify_all();
    }

    bool flush(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return drained_.wait_for(lock, timeout, [this] { return pending_ == 0; });
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

private:
    void debug(const std::string& text) const {
        if (!options_.debug) return;
        std::string line = "[Sentry] [debug] " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    // Called with mutex_ held.
    nlohmann::json buildEvent(const SentryEvent& event, const std::string& eventID) const {
        nlohmann::json tags = nlohmann::json::object();
        for (const auto& [k, v] : options_.tags) tags[k] = v;
        for (const auto& [k, v] : event.tags) tags[k] = v;
        nlohmann::json crumbs = nlohmann::json::array();
        for (const auto& c : breadcrumbs_) {
            crumbs.push_back({{"category", c.category},
                              {"message", c.message},
                              {"level", sentryLevelName(c.level)},
                              {"timestamp", isoTime(c.timestamp)},
                              {"type", "default"}});
        }
        nlohmann::json e = {
            {"event_id", eventID},
            {"timestamp", isoTime(std::chrono::system_clock::now())},
            {"platform", "native"},
            {"level", sentryLevelName(event.level)},
            {"message", {{"formatted", event.message}}},
            {"environment", options_.environment},
            {"tags", tags},
            {"breadcrumbs", {{"values", crumbs}}},
            {"sdk", {{"name", kClientName}, {"version", kClientVersion}}},
        };
        if (!event.contexts.empty()) e["contexts"] = event.contexts;
        if (!event.extra.empty()) e["extra"] = event.extra;
        if (event.exception) {
            e["exception"] = {{"values", nlohmann::json::array({{{"type", event.exception->first},
                                                                 {"value", event.exception->second}}})}};
        }
        return e;
    }

    std::string buildEnvelope(const nlohmann::json& payload, const std::string& eventID) const {
        std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        nlohmann::json header = {{"event_id", eventID},
                                 {"sent_at", isoTime(std::chrono::system_clock::now())},
                                 {"sdk", {{"name", kClientName}, {"version", kClientVersion}}}};
        nlohmann::json itemHeader = {{"type", "event"}, {"length", body.size()}, {"content_type", "application/json"}};
        return header.dump() + "\n" + itemHeader.dump() + "\n" + body + "\n";
    }

    void run() {
        CURL* curl = curl_easy_init();
        for (;;) {
            std::string envelope;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) break;  // stopping and nothing left
                envelope = std::move(queue_.front());
                queue_.pop_front();
            }
            send(curl, envelope);
            {
                std::lock_guard lock(mutex_);
                --pending_;
            }
            drained_.notify_all();
        }
        if (curl) curl_easy_cleanup(curl);
    }

    void send(CURL* curl, const std::string& envelope) {
        if (!curl) return;
        curl_easy_reset(curl);
        std::string url = dsn_.envelopeURL();
        struct curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
        headers = curl_slist_append(headers, ("X-Sentry-Auth: " + dsn_.authHeader()).c_str());
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        if (rc != CURLE_OK) {
            debug(std::string("sending envelope failed: ") + curl_easy_strerror(rc));
        } else {
            debug("envelope sent, status " + std::to_string(status));
        }
    }

    SentryOptions options_;
    SentryDSN dsn_;
    std::mutex mutex_;
    std::condition_variable cv_, drained_;
    std::deque<SentryBreadcrumb> breadcrumbs_;
    std::deque<std::string> queue_;
    std::size_t pending_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

std::mutex gClientMutex;
bool gStarted = false;
// Never destroyed: its thread may still be sending while the process exits.
Client* gClient = nullptr;

Client* client() {
    std::lock_guard lock(gClientMutex);
    return gClient;
}

}  // namespace

std::string_view sentryLevelName(SentryLevel level) {
    switch (level) {
        case SentryLevel::debug: return "debug";
        case SentryLevel::info: return "info";
        case SentryLevel::warning: return "warning";
        case SentryLevel::error: return "error";
        case SentryLevel::fatal: return "fatal";
    }
    return "error";
}

std::optional<SentryDSN> SentryDSN::parse(std::string_view text) {
    SentryDSN dsn;
    auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    dsn.scheme = std::string(text.substr(0, schemeEnd));
    if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
    auto rest = text.substr(schemeEnd + 3);
    auto at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto credentials = rest.substr(0, at);
    auto colon = credentials.find(':');
    dsn.publicKey = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) dsn.secretKey = std::string(credentials.substr(colon + 1));
    if (dsn.publicKey.empty()) return std::nullopt;
    rest = rest.substr(at + 1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto hostPort = rest.substr(0, slash);
    auto pathPart = rest.substr(slash + 1);
    if (hostPort.empty()) return std::nullopt;
    if (hostPort.front() == '[') {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        dsn.host = std::string(hostPort.substr(0, close + 1));
        hostPort = hostPort.substr(close + 1);
        if (!hostPort.empty() && hostPort.front() != ':') return std::nullopt;
    } else {
        auto pc = hostPort.find(':');
        dsn.host = std::string(hostPort.substr(0, pc));
        hostPort = pc == std::string_view::npos ? std::string_view() : hostPort.substr(pc);
    }
    if (!hostPort.empty()) {
        auto portText = hostPort.substr(1);
        if (portText.empty() || portText.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        dsn.port = static_cast<uint16_t>(value);
    }
    while (!pathPart.empty() && pathPart.back() == '/') pathPart.remove_suffix(1);
    auto last = pathPart.rfind('/');
    dsn.projectId = std::string(last == std::string_view::npos ? pathPart : pathPart.substr(last + 1));
    dsn.path = last == std::string_view::npos ? std::string() : std::string(pathPart.substr(0, last + 1));
    if (dsn.projectId.empty()) return std::nullopt;
    return dsn;
}

std::string SentryDSN::envelopeURL() const {
    std::string url = scheme + "://" + host;
    if (port) url += ":" + std::to_string(*port);
    url += "/" + path + "api/" + projectId + "/envelope/";
    return url;
}

std::string SentryDSN::authHeader() const {
    std::string h = std::string("Sentry sentry_version=7, sentry_client=") + kClientName + "/" + kClientVersion +
                    ", sentry_key=" + publicKey;
    if (!secretKey.empty()) h += ", sentry_secret=" + secretKey;
    return h;
}

void SentrySDK::start(const SentryOptions& options) {
    std::lock_guard lock(gClientMutex);
    if (gStarted) return;
    gStarted = true;
    auto dsn = SentryDSN::parse(options.dsn);
    if (!dsn) {
        if (options.debug) std::fputs("[Sentry] [debug] invalid DSN, reporting stays off\n", stderr);
        return;
    }
    gClient = new Client(options, *dsn);
    if (options.debug) std::fputs("[Sentry] [debug] client started\n", stderr);
}

bool SentrySDK::isEnabled() { return client() != nullptr; }

std::optional<SentryOptions> SentrySDK::options() {
    auto* c = client();
    if (!c) return std::nullopt;
    return c->options();
}

void SentrySDK::capture(SentryEvent event) {
    if (auto* c = client()) c->capture(event);
}

void SentrySDK::addBreadcrumb(SentryBreadcrumb breadcrumb) {
    if (auto* c = client()) c->addBreadcrumb(breadcrumb);
}

bool SentrySDK::flush(std::chrono::milliseconds timeout) {
    auto* c = client();
    return c ? c->flush(timeout) : true;
}

void SentrySDK::close() {
    Client* c;
    {
        std::lock_guard lock(gClientMutex);
        c = gClient;
        gClient = nullptr;
    }
    if (!c) return;
    c->flush(std::chrono::seconds(2));
    c->stop();
}

}  // namespace tesk::platform
