/*
 * Builds the values that go into an Authorization header and reads the challenges that ask for
 * one. The bearer provider runs each token request on a separate thread and publishes it as a
 * shared future, so concurrent callers of header() wait on one request. The caller that started
 * the fetch afterwards stores the token with its expiry, or clears the state on failure. The
 * fetch, token and expiry are guarded by one mutex, which is released while waiting for the
 * result. Token answers are normalized to camel-case keys before being read, and challenges are
 * split into a scheme and a list of parameters.
 */
#include "TeskEngineCore/Image/OCI/RegistryAuth.hpp"

#include <cmath>
#include <ctime>
#include <regex>

#include "TeskEngineCore/Foundation/Base64.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"
#include "TeskEngineCore/Image/OCI/RegistryError.hpp"

namespace tesk {

namespace {

// RFC 3339 with a required fractional second and a zone ("Z" or +hh:mm).
std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(const std::string& s) {
    // The fraction is mandatory, so "12:00:00Z" does not match while "12:00:00.5Z" does. The fixed
    // digit counts also keep the stoi calls below within range.
    static const std::regex re(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})\.(\d+)([Zz]|([+-])(\d{2}):(\d{2}))$)");
    std::smatch m;
    if (!std::regex_match(s, m, re)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    time_t t = timegm(&tm);
    // Cut or pad the fraction to nine digits so that it reads as nanoseconds: "5" becomes
    // 500000000, half a second. The cut also keeps stoll from overflowing on a long fraction.
    std::string frac = m[7].str().substr(0, 9);
    while (frac.size() < 9) frac += '0';
    auto tp = std::chrono::system_clock::from_time_t(t) +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(std::stoll(frac)));
    if (m[9].matched) {
        auto offset = std::chrono::hours(std::stoi(m[10])) + std::chrono::minutes(std::stoi(m[11]));
        // The stamp is local time, so a positive offset is subtracted to reach UTC: 12:00 at
        // +02:00 is 10:00 UTC.
        tp = m[9] == "+" ? tp - offset : tp + offset;
    }
    return tp;
}

// Snake case to camel case, as the platform's key conversion does.
std::string camelCased(const std::string& key) {
    std::string out;
    bool upper = false;
    for (size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        // A leading or trailing underscore is kept and a run inside the key collapses:
        // "expires_in" gives "expiresIn", "a__b" gives "aB", "_a" stays "_a".
        if (c == '_' && !out.empty() && i + 1 < key.size()) {
            upper = true;
            continue;
        }
        out += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    // A blank string has to leave here, because substr would throw for a start of npos.
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string RegistryAuthConfig::encode() const { return base64Encode(username + ":" + password); }

RegistryAuthConfig RegistryAuthConfig::fromJSON(const nlohmann::json& j) {
    return OCI::decodeRecord([&] {
        return RegistryAuthConfig{JSONReader::requireString(j, "username"), JSONReader::requireString(j, "password")};
    });
}

RegistryBearerToken RegistryBearerToken::fromResponse(const std::vector<uint8_t>& body,
                                                      std::chrono::system_clock::time_point now) {
    auto raw = nlohmann::json::parse(body.begin(), body.end());
    return OCI::decodeRecord([&] {
        JSONReader::objectValue(raw, "");
        nlohmann::json j = nlohmann::json::object();
        // If an answer carries both spellings of a key, the later one in iteration order wins. The
        // json object iterates in sorted order and 'I' sorts before '_', so "expires_in"
        // overwrites "expiresIn".
        for (auto it = raw.begin(); it != raw.end(); ++it) j[camelCased(it.key())] = it.value();

        RegistryBearerToken t;
        t.token = JSONReader::requireString(j, "token");
        if (const auto* e = JSONReader::optionalValue(j, "expiresIn")) {
            if (!e->is_number()) throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, "expires_in", "expected a number");
            t.expiresIn = e->get<double>();
        }
        // An absent issue time stays empty here, and setCached then counts the lifetime from its
        // own now().
        if (auto issued = JSONReader::optionalString(j, "issuedAt")) t.issuedAt = parseInternetDateTime(*issued).value_or(now);
        return t;
    });
}

nlohmann::json RegistryBearerToken::toJSON() const {
    nlohmann::json j = {{"token", token}};
    if (expiresIn) j["expiresIn"] = *expiresIn;
    if (issuedAt) {
        // Written as fractional seconds since the Unix epoch, not as the text form that
        // fromResponse reads.
        auto secs = std::chrono::duration<double>(issuedAt->time_since_epoch()).count();
        j["issuedAt"] = secs;
    }
    return j;
}

RegistryBearerAuth::RegistryBearerAuth(std::shared_ptr<URLSessionProtocol> session, HTTPRequest request, Clock now)
    : session_(std::move(session)), request_(std::move(request)), clock_(std::move(now)) {}

std::chrono::system_clock::time_point RegistryBearerAuth::now() const {
    // The clock is optional, and calling an empty std::function would throw.
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Runs on the thread that setFetching starts. Whatever it throws is kept in the shared future and
// rethrown by get() in each waiter.
RegistryBearerToken RegistryBearerAuth::fetchToken() {
    auto [body, response] = session_->data(request_);
    checkStatusCode(response);
    return RegistryBearerToken::fromResponse(body, now());
}

// Caller holds mutex_.
std::shared_future<RegistryBearerToken> RegistryBearerAuth::setFetching() {
    // The fetch runs on its own thread: a waiter that gives up does not stop
    // it, and every waiter shares its outcome.
    std::shared_future<RegistryBearerToken> fetch = std::async(std::launch::async, [this] { return fetchToken(); }).share();
    // Stored while the caller still holds the lock, so the next caller finds this fetch and joins
    // it instead of starting another.
    fetch_ = fetch;
    return fetch;
}

// Turns the relative lifetime into a point in time: issued at 12:00:00 with 300 seconds gives
// 12:05:00. Without a lifetime the expiration stays empty, and header() reuses the token until a
// refresh replaces it.
void RegistryBearerAuth::setCached(const RegistryBearerToken& token) {
    std::optional<std::chrono::system_clock::time_point> expiration;
    if (token.expiresIn) {
        auto base = token.issuedAt.value_or(now());
        expiration = base + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::duration<double>(*token.expiresIn));
    }
    std::lock_guard lock(mutex_);
    // Dropping the fetch and storing its token under one lock leaves no gap in which another
    // caller would see neither and fetch again.
    fetch_.reset();
    token_ = token;
    expiration_ = expiration;
}

void RegistryBearerAuth::fetchFailed(const std::shared_future<RegistryBearerToken>&) {
    // A failed fetch does not stick: the next request fetches again. Only
    // the caller that started the fetch gets here, and no other fetch can
    // start while it is in flight.
    std::lock_guard lock(mutex_);
    // The earlier token goes too, so after a failed refresh header() does not fall back to it,
    // even if it had time left.
    if (fetch_) {
        fetch_.reset();
        token_.reset();
        expiration_.reset();
    }
}

std::string RegistryBearerAuth::header() {
    std::shared_future<RegistryBearerToken> fetch;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        // A running fetch takes precedence over a cached token, so callers during a refresh wait
        // for the new one.
        if (fetch_) {
            fetch = *fetch_;
        } else if (token_ && (!expiration_ || now() < *expiration_)) {
            return "Bearer " + token_->token;
        } else {
            fetch = setFetching();
            started = true;
        }
    }
    try {
        // Wait without the mutex: setCached and fetchFailed lock it themselves, and it is not
        // recursive. Only the starter updates the cache; other waiters just use their copy of the
        // result.
        auto token = fetch.get();
        if (started) setCached(token);
        return "Bearer " + token.token;
    } catch (...) {
        if (started) fetchFailed(fetch);
        throw;
    }
}

void RegistryBearerAuth::refreshToken() {
    std::shared_future<RegistryBearerToken> fetch;
    {
        std::lock_guard lock(mutex_);
        // Does not wait for that fetch; a following header() call joins it if it is still running.
        if (fetch_) return;
        fetch = setFetching();
    }
    try {
        setCached(fetch.get());
    } catch (...) {
        fetchFailed(fetch);
        throw;
    }
}

std::vector<std::string> splitIgnoringQuotes(std::string_view text, char separator) {
    std::vector<std::string> result;
    std::string current;
    bool inQuotes = false;
    for (char c : text) {
        // Quotes only toggle the state and are not copied: realm="a,b",scope="c" split at commas
        // gives realm=a,b and scope=c. After an unclosed quote the rest stays in one piece.
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == separator && !inQuotes) {
            result.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            current.clear();
        } else {
            current += c;
        }
    }
    // Only an empty last piece is dropped: "a," gives one piece, but "a,,b" gives three with an
    // empty middle.
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

RegistryAuthChallengeComponents RegistryAuthChallengeComponents::parse(const std::string& challenge) {
    // Split at the first space, dropping empty pieces.
    std::vector<std::string> pieces;
    auto space = challenge.find(' ');
    if (space == std::string::npos) {
        if (!challenge.empty()) pieces.push_back(challenge);
    } else {
        if (space > 0) pieces.push_back(challenge.substr(0, space));
        if (space + 1 < challenge.size()) pieces.push_back(challenge.substr(space + 1));
    }
    // Both a scheme and parameters are required. "Bearer" alone fails, and so does a value with a
    // leading space, since the split at that space leaves a single piece.
    if (pieces.size() != 2) throw RegistryError::malformedAuthHeader(challenge);
    RegistryAuthChallengeComponents c;
    if (pieces[0] == "Basic") {
        c.authScheme = RegistryAuthScheme::basic;
    } else if (pieces[0] == "Bearer") {
        c.authScheme = RegistryAuthScheme::bearer;
    } else {
        throw RegistryError::unsupportedAuthScheme(challenge);
    }
    // Registries may put white space after the commas; it is not part of
    // the keys.
    for (auto& p : splitIgnoringQuotes(pieces[1], ',')) c.parameters.push_back(trimmed(p));
    return c;
}

}  // namespace tesk
