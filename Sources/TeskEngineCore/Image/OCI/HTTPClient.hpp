#pragma once

// The HTTP client the registry client talks through (libcurl underneath):
// requests with idle time limits, responses with their headers, transport
// errors in the platform's URL-loading terms, and streamed transfers for
// blobs.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

struct HTTPRequest {
    std::string url;
    std::string method = "GET";
    // Header fields in the order set; names compare case-insensitively.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<uint8_t> body;
    // An idle limit, as on the platform: the request fails when no byte
    // moves for this long. Never a limit on the whole transfer.
    std::chrono::milliseconds timeoutInterval{60000};
    bool reloadIgnoringCache = false;
    bool httpShouldHandleCookies = true;
    // Aborts the request when cancelled.
    std::shared_ptr<const CancellationToken> cancellation;
    // The most a plain request reads of a body, of a success and of an error
    // status (400 and above): a larger Content-Length is refused before the
    // body is read, a body without one is cut off at the limit. Either way
    // the request fails with HTTPResponseTooLargeError.
    size_t maxBodySize = SIZE_MAX;
    size_t maxErrorBodySize = SIZE_MAX;

    HTTPRequest() = default;
    HTTPRequest(std::string url, std::string method) : url(std::move(url)), method(std::move(method)) {}

    // Replaces any earlier value of the field.
    void setValue(const std::string& value, const std::string& field);
    std::optional<std::string> value(const std::string& field) const;
};

struct HTTPResponse {
    int statusCode = 0;
    std::string url;  // the URL that finally answered
    // Lowercased names; the first value of a repeated header.
    std::map<std::string, std::string> headers;

    std::optional<std::string> value(const std::string& field) const;
};

// A transport failure (no connection, time limit, cancellation, ...).
class URLError : public std::exception {
public:
    enum class Code { unknown, cancelled, badURL, timedOut, cannotFindHost, cannotConnectToHost,
                      networkConnectionLost, badServerResponse, cannotWriteToFile, httpTooManyRedirects };
    URLError(Code code, std::string detail);
    Code code() const { return code_; }
    const std::string& detail() const { return detail_; }
    // The platform's short text for the code, e.g. "The request timed out."
    std::string localizedDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }

private:
    Code code_;
    std::string detail_, what_;
};

// A body beyond the request's limit.
class HTTPResponseTooLargeError : public TeskEngineError {
public:
    HTTPResponseTooLargeError(std::string url, size_t limit) : url_(std::move(url)), limit_(limit) {}
    const std::string& url() const { return url_; }
    size_t limit() const { return limit_; }
    std::string errorMessage() const override {
        return "The response from " + url_ + " is larger than the limit of " + std::to_string(limit_) + " bytes";
    }

private:
    std::string url_;
    size_t limit_;
};

// The transport of plain requests.
class URLSessionProtocol {
public:
    virtual ~URLSessionProtocol() = default;
    // Sends the request and returns the body and the response; throws
    // URLError on transport failures. Any HTTP status is a response.
    virtual std::pair<std::vector<uint8_t>, HTTPResponse> data(const HTTPRequest& request) = 0;
};

// Settings of a transfer session (one per blob transfer).
struct URLSessionConfiguration {
    std::chrono::milliseconds timeoutIntervalForRequest{30000};
    bool httpShouldSetCookies = false;
    size_t receiveBufferSize = 512 * 1024;
    size_t sendBufferSize = 2 * 1024 * 1024;
};

// Callbacks of a streamed transfer. Each may throw; the transfer then stops
// and the exception reaches the caller of perform().
struct HTTPStreamDelegate {
    // Called once the final response head is in; return false to refuse the
    // body (the transfer stops without error; perform() returns the response).
    std::function<bool(const HTTPResponse&)> didReceiveResponse;
    std::function<void(const uint8_t* data, size_t size)> didReceiveData;
    // Upload body: fills up to size bytes, returns the count (0 at the end).
    std::function<size_t(uint8_t* buffer, size_t size)> readBody;
    // Starts the body again (a resend); false when it cannot.
    std::function<bool()> rewindBody;
    int64_t bodySize = -1;
    std::function<void(int64_t bytesSent)> didSendBodyData;
};

class URLSession : public URLSessionProtocol {
public:
    explicit URLSession(URLSessionConfiguration configuration = {});
    static std::shared_ptr<URLSession> shared();

    std::pair<std::vector<uint8_t>, HTTPResponse> data(const HTTPRequest& request) override;

    // A streamed transfer; returns the final response. Throws URLError on
    // transport failures, or what a delegate callback threw.
    HTTPResponse perform(const HTTPRequest& request, HTTPStreamDelegate& delegate);

    const URLSessionConfiguration& configuration() const { return configuration_; }

private:
    URLSessionConfiguration configuration_;
};

// The message a failure shows in logs: errorMessage() for the system's own
// errors, the localized text for transport errors, what() otherwise.
std::string localizedDescription(const std::exception& error);

// URL helpers over libcurl's URL parser.
namespace URLUtil {
// Resolves a URL reference (absolute, absolute path, relative) against base.
std::string resolve(const std::string& base, const std::string& reference);
// Appends one query item, percent-encoded, after the existing ones.
std::string appendingQueryItem(const std::string& url, const std::string& name, const std::string& value);
// Replaces the query with these items (percent-encoded, in order).
std::string settingQueryItems(const std::string& url, const std::vector<std::pair<std::string, std::string>>& items);
std::string scheme(const std::string& url);
std::string settingScheme(const std::string& url, const std::string& scheme);
// Scheme, host and port (default port of the scheme filled in).
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};
Origin origin(const std::string& url);
}  // namespace URLUtil

}  // namespace tesk
