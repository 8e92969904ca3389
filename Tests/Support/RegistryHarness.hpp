#pragma once

// A real registry (Debian's docker-registry) on a free loopback port with
// filesystem storage in a temporary directory, in one of three set-ups:
// open, htpasswd basic auth (bcrypt), or token auth with a token server of
// our own. And a fault-injecting proxy that can sit in front of it.
// Both stop their processes in the destructor.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/TestSupport.hpp"

namespace tesk::test {

class RegistryHarness {
public:
    enum class Mode { open, basicAuth, tokenAuth };

    struct Options {
        Mode mode = Mode::open;
        std::string username = "tesk-user";
        std::string password = "tesk-password";
        // Token auth: lifetime the token server states (expires_in), and how
        // many of the first tokens it issues already expired.
        double tokenLifetime = 300;
        int expiredTokens = 0;
        // Token auth: anonymous token requests are granted.
        bool allowAnonymousTokens = false;
    };

    RegistryHarness();
    explicit RegistryHarness(Options options);
    ~RegistryHarness();
    RegistryHarness(const RegistryHarness&) = delete;
    RegistryHarness& operator=(const RegistryHarness&) = delete;

    // "http://127.0.0.1:PORT"
    std::string url() const;
    // "127.0.0.1:PORT", as an image reference's registry part.
    std::string hostPort() const;
    uint16_t port() const { return port_; }
    const std::string& username() const { return options_.username; }
    const std::string& password() const { return options_.password; }
    Mode mode() const { return options_.mode; }
    std::filesystem::path storageDir() const { return dir_.path() / "storage"; }

    // Token auth: the token server's requests so far, one object each:
    // {"path", "query": [[k, v]...], "authorization": bool, "user", "granted"}.
    std::vector<nlohmann::json> tokenRequests() const;
    std::string tokenRealm() const;

private:
    Options options_;
    TempDir dir_{"tesk-registry"};
    uint16_t port_ = 0;
    uint16_t tokenPort_ = 0;
    std::unique_ptr<ChildProcess> tokenServer_;
    std::unique_ptr<ChildProcess> registry_;
};

// Sits between the client and a registry on loopback. Rules decide which
// requests get a fault; the rest pass through unchanged. With tls it answers
// https in front of the plain http upstream, with a self-signed certificate
// for 127.0.0.1 of its own.
class FaultProxy {
public:
    explicit FaultProxy(const std::string& upstreamHostPort, bool tls = false);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::string url() const;
    std::string hostPort() const;
    // With tls: the certificate, its own trust anchor.
    std::filesystem::path certificate() const { return dir_.path() / "tls-cert.pem"; }
    // The second listener that rewritten upload locations point at.
    uint16_t alternatePort() const { return altPort_; }

    // Rules, first match wins: {"method", "path" (regex), "times", "action"}.
    // Actions: {"status": 500, "headers": {...}} (with "body": text, that body),
    // {"drop_after": n}, {"stall_after": n,
    // "stall": seconds}, {"delay": seconds}, {"hold_until": path}
    // (forwarded once a file exists there), {"corrupt": true}
    // (first body byte flipped), {"substitute": path} (the answer to a request
    // for that path instead), {"rewrite_location": true}. Counters start over.
    void setRules(const nlohmann::json& rules);
    void clearRules() { setRules(nlohmann::json::array()); }

    // Requests seen so far: {"port", "method", "path", "query", "headers", "action"}.
    std::vector<nlohmann::json> requests() const;
    void clearRequests();

private:
    TempDir dir_{"tesk-fault-proxy"};
    uint16_t port_ = 0, altPort_ = 0;
    bool tls_ = false;
    std::unique_ptr<ChildProcess> process_;
};

// Debian's Python serving a directory over http on loopback.
class WebServer {
public:
    explicit WebServer(const std::filesystem::path& root);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    bool ready() const { return ready_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& file) const { return "http://" + hostPort() + "/" + file; }
    // Request lines it logged, e.g. "GET /file HTTP/1.1" 200.
    std::string log() const { return process_->stderrText(); }

private:
    uint16_t port_;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tesk::test
