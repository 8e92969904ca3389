/*
 * Runs HTTP requests over libcurl, one fresh easy handle per transfer, and offers URL helpers
 * built on libcurl's URL parser. Both session entry points build a Transfer and call its run,
 * which sets the options and blocks while static callbacks feed headers, body pieces and progress
 * back into the Transfer. The delegate sees the response before the first body byte, or after the
 * transfer when there is no body. Exceptions from delegate callbacks are parked inside the libcurl
 * call and rethrown after it returns; other failures become URLError.
 */
#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

namespace {

std::string lowercased(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

void globalInit() {
    static std::once_flag once;
    // Done once per process, before the first handle exists, even when several threads start
    // transfers together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Strips line ends too, so the CRLF line that closes a header block comes out empty, which
// onHeader relies on.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

URLError::Code codeFor(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return URLError::Code::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST: return URLError::Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return URLError::Code::cannotConnectToHost;
    // By the time run maps this code it has already dealt with idle timeouts and parked
    // exceptions, so what is left is the request's cancellation token.
    case CURLE_ABORTED_BY_CALLBACK: return URLError::Code::cancelled;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return URLError::Code::badURL;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return URLError::Code::networkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY: return URLError::Code::badServerResponse;
    case CURLE_WRITE_ERROR: return URLError::Code::cannotWriteToFile;
    case CURLE_TOO_MANY_REDIRECTS: return URLError::Code::httpTooManyRedirects;
    default: return URLError::Code::unknown;
    }
}

// One transfer on one easy handle.
struct Transfer {
    // These are references, so the request, configuration and delegate must outlive the transfer.
    // The object must also stay in place while run is active, because libcurl holds its address.
    const HTTPRequest& request;
    const URLSessionConfiguration& config;
    HTTPStreamDelegate& delegate;

    HTTPResponse response;
    bool headersDone = false;
    // Set before the delegate is called, so the response is announced once at most, even if that
    // call throws.
    bool responseDelivered = false;
    // The delegate answered false to the response: run then treats libcurl's write error as an
    // intended stop.
    bool refused = false;
    // An exception caught in a callback, kept here because it must not unwind through libcurl's C
    // frames.
    std::exception_ptr failure;

    // Memory body of plain requests.
    size_t bodyOffset = 0;

    Transfer(const HTTPRequest& r, const URLSessionConfiguration& c, HTTPStreamDelegate& d)
        : request(r), config(c), delegate(d) {}

    // Called by libcurl with one complete header line at a time. Returning the full length means
    // the line was accepted; any other value would abort the transfer.
    static size_t onHeader(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::string_view line(data, size * n);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (after 1xx or a redirect): start over.
            t->response.headers.clear();
            // Cleared so that an interim 100 or a redirect does not pass for the final answer's
            // complete headers.
            t->headersDone = false;
            return size * n;
        }
        if (trim(line).empty()) {
            t->headersDone = true;
            return size * n;
        }
        // Splits at the first colon only, so a value may contain more of them: "Location: a:b"
        // gives the name "location" and the value "a:b".
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto name = lowercased(trim(line.substr(0, colon)));
            auto value = trim(line.substr(colon + 1));
            // Repeated headers are joined, so two challenges both reach the parser.
            auto [it, added] = t->response.headers.emplace(std::move(name), value);
            if (!added) it->second += ", " + std::string(value);
        }
        return size * n;
    }

    bool deliverResponse(CURL* curl) {
        // onWrite calls this for every piece, so later calls just repeat the delegate's first
        // verdict.
        if (responseDelivered) return !refused;
        responseDelivered = true;
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        char* url = nullptr;
        // The effective URL is the one reached after redirects. The string belongs to the handle
        // and is copied into the response before the handle is cleaned up.
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
        response.statusCode = int(code);
        response.url = url ? url : request.url;
        if (delegate.didReceiveResponse && !delegate.didReceiveResponse(response)) refused = true;
        return !refused;
    }

    static size_t onWrite(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t len = size * n;
        try {
            // Returning 0 for a non-empty piece makes libcurl stop with CURLE_WRITE_ERROR; run
            // tells refusal from failure by the flags.
            if (!t->deliverResponse(t->curl)) return 0;
            if (t->delegate.didReceiveData) t->delegate.didReceiveData(reinterpret_cast<const uint8_t*>(data), len);
        } catch (...) {
            t->failure = std::current_exception();
            return 0;
        }
        return len;
    }

    static size_t onRead(char* buffer, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        try {
            // Returning 0 tells libcurl that the body has ended, so a delegate's readBody must not
            // return 0 while it merely waits for more data.
            size_t got = t->delegate.readBody ? t->delegate.readBody(reinterpret_cast<uint8_t*>(buffer), size * n) : 0;
            // Counts bytes handed to libcurl, not bytes the server has confirmed. After a rewind
            // the same bytes are reported again.
            if (got > 0 && t->delegate.didSendBodyData) t->delegate.didSendBodyData(int64_t(got));
            return got;
        } catch (...) {
            t->failure = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    static int onSeek(void* user, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(user);
        // libcurl asks for this when it has to send the body again. Only a return to the very
        // start is supported, and only if the delegate can rewind.
        if (offset != 0 || origin != SEEK_SET || !t->delegate.rewindBody) return CURL_SEEKFUNC_CANTSEEK;
        return t->delegate.rewindBody() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    }

    // The idle limit: no byte moved in either direction for that long.
    std::chrono::milliseconds idleLimit{0};
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    // Starting at -1 makes the first progress call count as activity, since even a count of 0
    // differs from it.
    curl_off_t lastDown = -1, lastUp = -1;
    bool idleTimedOut = false;

    // libcurl calls this often while data moves and about once a second when it doesn't, so
    // cancellation and idleness are noticed with that delay. A nonzero return aborts the transfer
    // with CURLE_ABORTED_BY_CALLBACK.
    static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* t = static_cast<Transfer*>(user);
        if (t->request.cancellation && t->request.cancellation->isCancelled()) return 1;
        auto now = std::chrono::steady_clock::now();
        if (dlnow != t->lastDown || ulnow != t->lastUp) {
            t->lastDown = dlnow;
            t->lastUp = ulnow;
            t->lastActivity = now;
        } else if (now - t->lastActivity > t->idleLimit) {
            // Both reasons to abort give the same libcurl code; this flag lets run report a
            // timeout instead of a cancellation.
            t->idleTimedOut = true;
            return 1;
        }
        return 0;
    }

    // Owned by run, which creates it and cleans it up; kept as a member so that onWrite and
    // setMethod can reach it.
    CURL* curl = nullptr;

    // A whole error answer arrived while the body was still going out.
    bool refusedBeforeTheBodyWasSent(CURL* handle) const {
        // Interim answers also set headersDone, but their codes are below 400, so a 100 followed
        // by a lost connection still counts as a transport error.
        if (!delegate.readBody || !headersDone) return false;
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        return code >= 400;
    }

    // The method's options; answers the header list, which a bodiless POST
    // extends.
    curl_slist* setMethod(curl_slist* headers) {
        const auto& method = request.method;
        if (method == "HEAD") {
            // Without this option libcurl would wait for the body that the answer's Content-Length
            // announces but a HEAD answer never carries.
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (method == "PUT" || (method != "GET" && (delegate.readBody || !request.body.empty()))) {
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            // The upload option implies PUT; this replaces only the verb on the wire, so a PATCH
            // or a POST with a body streams through the same read callback.
            if (method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
            // A negative size means the length is unknown, and libcurl is then not told one; over
            // HTTP/1.1 it sends the body chunked.
            if (delegate.bodySize >= 0) curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(delegate.bodySize));
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Transfer::onRead);
            curl_easy_setopt(curl, CURLOPT_READDATA, this);
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, this);
        } else if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
            // An explicit empty body; with no fields set libcurl would look to the read callback
            // for the data.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
            // No body, so no form content type either (curl's default).
            bool typed = false;
            for (const auto& [name, value] : request.headers) typed = typed || lowercased(name) == "content-type";
            if (!typed) headers = curl_slist_append(headers, "Content-Type:");
        } else if (method != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // Other methods get a 3xx answer back as it is, so the caller decides where an upload or a
        // POST goes next.
        if (method == "GET" || method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        }
        return headers;
    }

    HTTPResponse run() {
        globalInit();
        curl = curl_easy_init();
        if (!curl) throw URLError(URLError::Code::unknown, "cannot create an HTTP handle");
        struct curl_slist* headers = nullptr;
        // Holds references, not copies: the list head is still null here and is reassigned as
        // headers are added, and the destructor must free the final one. It runs on each way out,
        // exceptions included.
        struct Cleanup {
            CURL*& c;
            curl_slist*& h;
            ~Cleanup() {
                curl_slist_free_all(h);
                curl_easy_cleanup(c);
            }
        } cleanup{curl, headers};

        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects get the same limit, so a server cannot lead a request to a file or another
        // protocol.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

        // Idle limits only: a large blob may take as long as it needs while
        // bytes keep moving.
        auto idle = std::min(request.timeoutInterval, config.timeoutIntervalForRequest);
        // The shorter of the two limits wins, but never below 1 ms, because libcurl reads a
        // connect timeout of 0 as its own default.
        long idleMs = std::max<long>(1, long(idle.count()));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
        idleLimit = std::chrono::milliseconds(idleMs);
        // Restarted here so that time between constructing the transfer and running it doesn't
        // count as idle.
        lastActivity = std::chrono::steady_clock::now();

        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(config.receiveBufferSize));
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, long(config.sendBufferSize));

        for (const auto& [name, value] : request.headers) {
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
        }
        // An empty value removes the header. Otherwise libcurl may send "Expect: 100-continue"
        // with a large body and hold the body back while it waits for an answer.
        headers = curl_slist_append(headers, "Expect:");

        headers = setMethod(headers);
        // libcurl keeps the pointer rather than copying the list, so this comes after the last
        // append and the list lives until the transfer is over.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

        char errorBuffer[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

        CURLcode rc = curl_easy_perform(curl);
        // The order of these checks matters. A parked exception comes first, because libcurl's own
        // code would only say that a callback failed; the refusal and idle checks come before the
        // general mapping, which would call them a write error and a cancellation.
        if (failure) std::rethrow_exception(failure);
        if (rc == CURLE_WRITE_ERROR && refused) return response;
        if (rc == CURLE_ABORTED_BY_CALLBACK && idleTimedOut) {
            throw URLError(URLError::Code::timedOut, "no data for " + std::to_string(idleLimit.count()) + " ms");
        }
        if ((rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) && refusedBeforeTheBodyWasSent(curl)) {
            // The server refused the upload without reading its body and
            // closed the connection: its answer says why the send failed.
            deliverResponse(curl);
            return response;
        }
        if (rc != CURLE_OK) {
            std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
            throw URLError(codeFor(rc), detail);
        }
        // For answers without a body onWrite never ran, so the delegate hears of the response
        // here; otherwise this does nothing.
        deliverResponse(curl);
        return response;
    }
};

}  // namespace

// Replaces each header of that name whatever its case, then appends the new one at the end with
// the caller's spelling.
void HTTPRequest::setValue(const std::string& v, const std::string& field) {
    auto lf = lowercased(field);
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return lowercased(h.first) == lf; }),
                  headers.end());
    headers.emplace_back(field, v);
}

std::optional<std::string> HTTPRequest::value(const std::string& field) const {
    auto lf = lowercased(field);
    // With repeated names the first one wins. An empty value is still returned as a value; nullopt
    // means the header is absent.
    for (const auto& h : headers) {
        if (lowercased(h.first) == lf) return h.second;
    }
    return std::nullopt;
}

std::optional<std::string> HTTPResponse::value(const std::string& field) const {
    // onHeader stores names in lower case, so lowering the requested name makes the lookup ignore
    // case.
    auto it = headers.find(lowercased(field));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

URLError::URLError(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {
    // The full text carries the detail, as in "The request timed out. (no data for 30000 ms)",
    // while localizedDescription stays without it.
    what_ = localizedDescription();
    if (!detail_.empty()) what_ += " (" + detail_ + ")";
}

std::string URLError::localizedDescription() const {
    switch (code_) {
    case Code::cancelled: return "cancelled";
    case Code::badURL: return "unsupported URL";
    case Code::timedOut: return "The request timed out.";
    case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
    case Code::cannotConnectToHost: return "Could not connect to the server.";
    case Code::networkConnectionLost: return "The network connection was lost.";
    case Code::badServerResponse: return "The server returned an invalid response.";
    case Code::cannotWriteToFile: return "The file could not be written.";
    case Code::httpTooManyRedirects: return "There were too many redirects.";
    case Code::unknown: break;
    }
    return "An unknown error occurred.";
}

URLSession::URLSession(URLSessionConfiguration configuration) : configuration_(configuration) {}

std::shared_ptr<URLSession> URLSession::shared() {
    // Plain requests carry their own limits; the session adds none.
    static auto session = std::make_shared<URLSession>(URLSessionConfiguration{std::chrono::hours(24 * 7)});
    return session;
}

// Collects the whole answer in memory under a size limit. The lambdas capture locals by reference,
// which holds because the transfer ends before this function returns.
std::pair<std::vector<uint8_t>, HTTPResponse> URLSession::data(const HTTPRequest& request) {
    std::vector<uint8_t> body;
    HTTPStreamDelegate delegate;
    size_t limit = request.maxBodySize;
    std::string answeredURL = request.url;
    delegate.didReceiveResponse = [&](const HTTPResponse& response) {
        // Chosen once the status is known: error bodies have a limit of their own.
        limit = response.statusCode >= 400 ? request.maxErrorBodySize : request.maxBodySize;
        answeredURL = response.url;
        // A HEAD answer states the length of a body it does not send.
        if (request.method == "HEAD") return true;
        // Turns down an oversized body before any of it is stored. With a limit of 1000, a
        // declared 1001 throws at once.
        if (auto length = response.value("Content-Length")) {
            uint64_t declared = 0;
            auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
            // The whole value must be a number. Something like "12, 12", from a repeated header,
            // is not trusted, and the count of received bytes decides instead.
            bool parsed = ec == std::errc() && end == length->data() + length->size();
            // A number too large for 64 bits fails to parse, yet it certainly exceeds the limit,
            // so it is rejected as well.
            if ((parsed && declared > limit) || ec == std::errc::result_out_of_range) {
                throw HTTPResponseTooLargeError(answeredURL, limit);
            }
        }
        return true;
    };
    delegate.didReceiveData = [&](const uint8_t* p, size_t n) {
        // Enforces the limit on what really arrives, whatever was declared. With a limit of 100
        // and 90 bytes held, 10 more fit and 11 throw before anything is added. The inner min
        // keeps the unsigned subtraction from wrapping.
        if (n > limit - std::min(limit, body.size())) throw HTTPResponseTooLargeError(answeredURL, limit);
        body.insert(body.end(), p, p + n);
    };
    size_t sent = 0;
    // An empty POST gets no readBody, which steers setMethod to its bodiless branch. Other
    // methods, such as PUT or DELETE, send an explicit body of size 0 when theirs is empty.
    if (request.method != "GET" && request.method != "HEAD" && (request.method != "POST" || !request.body.empty())) {
        delegate.bodySize = int64_t(request.body.size());
        delegate.readBody = [&](uint8_t* buf, size_t max) {
            // Once everything is sent this gives 0, which ends the body.
            size_t n = std::min(max, request.body.size() - sent);
            std::memcpy(buf, request.body.data() + sent, n);
            sent += n;
            return n;
        };
        delegate.rewindBody = [&] {
            // The body is in memory, so starting again only needs the position reset.
            sent = 0;
            return true;
        };
    }
    Transfer transfer(request, configuration_, delegate);
    auto response = transfer.run();
    return {std::move(body), std::move(response)};
}

// Streams through the caller's delegate and stores no body itself. HTTP error statuses are
// returned as responses, not thrown.
HTTPResponse URLSession::perform(const HTTPRequest& request, HTTPStreamDelegate& delegate) {
    Transfer transfer(request, configuration_, delegate);
    return transfer.run();
}

// A URLError is described without its detail, which only its what() text includes; other
// exceptions fall back to what().
std::string localizedDescription(const std::exception& error) {
    if (auto* e = dynamic_cast<const TeskEngineError*>(&error)) return e->errorMessage();
    if (auto* e = dynamic_cast<const URLError*>(&error)) return e->localizedDescription();
    return error.what();
}

namespace URLUtil {

namespace {
// Owns one parsed URL and frees it on scope exit, also when a setter throws.
struct URLHandle {
    CURLU* h;
    URLHandle() : h(curl_url()) {
        if (!h) throw std::bad_alloc();
    }
    ~URLHandle() { curl_url_cleanup(h); }
    void set(CURLUPart part, const char* value, unsigned flags, const std::string& what) {
        if (curl_url_set(h, part, value, flags) != CURLUE_OK) {
            throw URLError(URLError::Code::badURL, what);
        }
    }
    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        // A part that is absent gives an empty string, so callers cannot tell it from a failed
        // read.
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return {};
        std::string s = out;
        curl_free(out);
        return s;
    }
};
}  // namespace

std::string resolve(const std::string& base, const std::string& reference) {
    URLHandle u;
    u.set(CURLUPART_URL, base.c_str(), 0, base);
    // Setting a URL on a handle that already holds one resolves it against that one: "/v2/b" keeps
    // the base's scheme and host and replaces the path, while an absolute reference replaces
    // everything.
    u.set(CURLUPART_URL, reference.c_str(), 0, reference);
    return u.get(CURLUPART_URL);
}

std::string appendingQueryItem(const std::string& url, const std::string& name, const std::string& value) {
    URLHandle u;
    u.set(CURLUPART_URL, url.c_str(), 0, url);
    std::string item = name + "=" + value;
    // libcurl adds the "&" where a query already exists and percent-encodes the item except for
    // its first "=". Appending digest and "sha256:ab" to "a=1" keeps "a=1" and encodes the colon.
    u.set(CURLUPART_QUERY, item.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE, url);
    return u.get(CURLUPART_URL);
}

std::string settingQueryItems(const std::string& url, const std::vector<std::pair<std::string, std::string>>& items) {
    URLHandle u;
    u.set(CURLUPART_URL, url.c_str(), 0, url);
    // A null value removes the existing query, so the result holds just the given items, in order,
    // or no query when there are none.
    u.set(CURLUPART_QUERY, nullptr, 0, url);
    for (const auto& [name, value] : items) {
        std::string item = name + "=" + value;
        u.set(CURLUPART_QUERY, item.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE, url);
    }
    return u.get(CURLUPART_URL);
}

std::string scheme(const std::string& url) {
    URLHandle u;
    // No default scheme is allowed for, so a URL without one throws badURL rather than being
    // guessed.
    u.set(CURLUPART_URL, url.c_str(), 0, url);
    return u.get(CURLUPART_SCHEME);
}

std::string settingScheme(const std::string& url, const std::string& scheme) {
    URLHandle u;
    u.set(CURLUPART_URL, url.c_str(), 0, url);
    // Only the scheme changes; a port written out in the URL stays as it was.
    u.set(CURLUPART_SCHEME, scheme.c_str(), 0, scheme);
    return u.get(CURLUPART_URL);
}

Origin origin(const std::string& url) {
    URLHandle u;
    u.set(CURLUPART_URL, url.c_str(), 0, url);
    // Normalised for comparison: scheme and host in lower case, and the scheme's default port
    // filled in, so an https URL with no port equals one that spells out 443.
    return {lowercased(u.get(CURLUPART_SCHEME)), lowercased(u.get(CURLUPART_HOST)), u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

}  // namespace URLUtil

}  // namespace tesk
