#pragma once

// Registry authentication: credentials, the Authorization header providers
// (fixed Basic, cached Bearer token) and the challenge parser.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"

namespace tesk {

struct RegistryAuthConfig {
    std::string username;
    std::string password;

    // Base64 of "username:password" (the Basic credential).
    std::string encode() const;
    nlohmann::json toJSON() const { return {{"username", username}, {"password", password}}; }
    static RegistryAuthConfig fromJSON(const nlohmann::json& j);
};

enum class RegistryAuthScope { push, pull };

class RegistryAuthProvider {
public:
    virtual ~RegistryAuthProvider() = default;
    // The complete value of the "Authorization" header.
    virtual std::string header() = 0;
};

class RegistryBasicAuth : public RegistryAuthProvider {
public:
    explicit RegistryBasicAuth(std::string header) : header_(std::move(header)) {}
    std::string header() override { return header_; }

private:
    std::string header_;
};

struct RegistryBearerToken {
    std::string token;
    std::optional<double> expiresIn;
    std::optional<std::chrono::system_clock::time_point> issuedAt;

    // The token server's answer: "token" required, "expires_in" and
    // "issued_at" optional (camel-case keys accepted too). An "issued_at"
    // that is not an RFC 3339 time with fractional seconds counts as now.
    static RegistryBearerToken fromResponse(const std::vector<uint8_t>& body,
                                            std::chrono::system_clock::time_point now);
    nlohmann::json toJSON() const;
};

// The bearer token cache of one registry client. Concurrent callers that
// need a token share one fetch.
class RegistryBearerAuth : public RegistryAuthProvider {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    RegistryBearerAuth(std::shared_ptr<URLSessionProtocol> session, HTTPRequest request, Clock now = {});

    std::string header() override;
    // Replaces the token by a fresh one; returns at once when a fetch is
    // already in flight.
    void refreshToken();

    const HTTPRequest& request() const { return request_; }

private:
    RegistryBearerToken fetchToken();
    std::shared_future<RegistryBearerToken> setFetching();
    void setCached(const RegistryBearerToken& token);
    void fetchFailed(const std::shared_future<RegistryBearerToken>& fetch);
    std::chrono::system_clock::time_point now() const;

    std::shared_ptr<URLSessionProtocol> session_;
    HTTPRequest request_;
    Clock clock_;

    mutable std::mutex mutex_;
    // tokenStatus: fetching while fetch_ is set, else cached.
    std::optional<std::shared_future<RegistryBearerToken>> fetch_;
    std::optional<RegistryBearerToken> token_;
    std::optional<std::chrono::system_clock::time_point> expiration_;
};

enum class RegistryAuthScheme { basic, bearer };

struct RegistryAuthChallengeComponents {
    RegistryAuthScheme authScheme;
    std::vector<std::string> parameters;

    // Parses a "WWW-Authenticate" value; throws RegistryError.
    static RegistryAuthChallengeComponents parse(const std::string& challenge);
};

// Splits at separator outside double quotes; quotes are dropped; a trailing
// separator gives no empty last piece.
std::vector<std::string> splitIgnoringQuotes(std::string_view text, char separator);

}  // namespace tesk
