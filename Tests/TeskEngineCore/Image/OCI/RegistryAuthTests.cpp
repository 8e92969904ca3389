// Registry authentication: the challenge parser, token answers and cache,
// and the basic and token flows against a real registry and token server.

#include <gtest/gtest.h>

#include <thread>

#include "RegistryTestSupport.hpp"

namespace tesk::test {
namespace {

using Params = std::vector<std::string>;

// "127.0.0.1:PORT" of the harness's token server.
std::string tokenServerHostPort(const RegistryHarness& h) {
    // FaultProxy takes its upstream as host and port, while the harness gives the token realm as a
    // URL, so the two parts are cut out of it here.
    auto o = URLUtil::origin(h.tokenRealm());
    return o.host + ":" + o.port;
}

TEST(RegistryChallenge, ParsesSchemesAndParameters) {
    struct Case {
        std::string challenge;
        RegistryAuthScheme scheme;
        Params parameters;
    };
    const std::vector<Case> cases = {
        {R"(Bearer realm="https://auth.example/token",service="reg",scope="repository:a/b:pull")",
         RegistryAuthScheme::bearer,
         {"realm=https://auth.example/token", "service=reg", "scope=repository:a/b:pull"}},
        // A quoted comma stays inside its parameter.
        {R"(Bearer realm="r",scope="repository:x:pull,push")", RegistryAuthScheme::bearer,
         {"realm=r", "scope=repository:x:pull,push"}},
        // White space after the commas is not part of the keys.
        {R"(Bearer service="reg", realm="r")", RegistryAuthScheme::bearer, {"service=reg", "realm=r"}},
        {R"(Basic realm="Registry Realm")", RegistryAuthScheme::basic, {"realm=Registry Realm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        // The parser takes the scheme off the front and cuts the rest at commas outside quotes.
        // Parameters remain `key=value` strings in the order of the header, with their quotes
        // removed.
        auto parsed = RegistryAuthChallengeComponents::parse(c.challenge);
        EXPECT_EQ(parsed.authScheme, c.scheme);
        EXPECT_EQ(parsed.parameters, c.parameters);
    }
}

TEST(RegistryChallenge, RejectsMalformedAndUnsupported) {
    // A scheme without parameters counts as malformed, not as unsupported. Scheme names are
    // matched by case, so `bearer` is refused although `Bearer` is accepted.
    const std::vector<std::pair<std::string, RegistryError::Kind>> cases = {
        {"Bearer", RegistryError::Kind::malformedAuthHeader},
        {"", RegistryError::Kind::malformedAuthHeader},
        {"Digest realm=\"x\"", RegistryError::Kind::unsupportedAuthScheme},
        {"bearer realm=\"x\"", RegistryError::Kind::unsupportedAuthScheme},
    };
    for (const auto& [challenge, kind] : cases) {
        SCOPED_TRACE(challenge);
        auto e = expectRegistryError([&] { RegistryAuthChallengeComponents::parse(challenge); });
        EXPECT_EQ(e.kind(), kind);
        // The error carries the whole challenge, not just the part that failed, so its message
        // shows what the server sent.
        EXPECT_EQ(e.text(), challenge);
    }
    EXPECT_EQ(RegistryError::unsupportedAuthScheme("Digest x").errorMessage(),
              "Unsupported authentication scheme: Digest x");
    EXPECT_EQ(RegistryError::malformedAuthHeader("Bearer").errorMessage(), "Cannot parse Authentication header: Bearer");
}

TEST(RegistryChallenge, SplitIgnoringQuotes) {
    // The splitter removes quotes but keeps white space: `k="v" , x` gives `k=v ` and ` x`, so
    // trimming keys is left to the challenge parser. An empty piece in the middle is kept, one at
    // the end is dropped, and empty text gives no pieces at all.
    const std::vector<std::pair<std::string, Params>> cases = {
        {"a,b", {"a", "b"}},
        {"a,b,", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {"\"a,b\",c", {"a,b", "c"}},
        {"k=\"v\" , x", {"k=v ", " x"}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(splitIgnoringQuotes(text, ','), expected);
    }
}

TEST(RegistryTokenAnswer, ReadsTokenLifetimeAndIssueTime) {
    // This second is 2023-11-14T22:13:20Z, and the time stamps below are built around it. Passing
    // the time in keeps the results independent of the real clock.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    auto parse = [&](const std::string& body) {
        return RegistryBearerToken::fromResponse(std::vector<uint8_t>(body.begin(), body.end()), now);
    };
    auto t = parse(R"({"token":"abc","expires_in":300})");
    EXPECT_EQ(t.token, "abc");
    EXPECT_EQ(t.expiresIn, 300.0);
    // An absent issue time stays empty; it is not replaced by the time of reading.
    EXPECT_FALSE(t.issuedAt);

    t = parse(R"({"token":"abc","issued_at":"2023-11-14T22:13:20.250Z","other":1})");
    ASSERT_TRUE(t.issuedAt);
    // The milliseconds survive: `.250` after the base second gives 1'700'000'000'250.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t.issuedAt->time_since_epoch()).count(),
              1'700'000'000'250);
    // Camel-case keys too; an offset zone is honoured.
    t = parse(R"({"token":"x","expiresIn":1.5,"issuedAt":"2023-11-15T00:13:20.000+02:00"})");
    EXPECT_EQ(t.expiresIn, 1.5);
    // 00:13:20 on the 15th at +02:00 is 22:13:20 UTC on the 14th, which is exactly `now`.
    EXPECT_EQ(*t.issuedAt, now);
    // Without fractional seconds: the moment of reading.
    EXPECT_EQ(*parse(R"({"token":"x","issued_at":"2020-01-01T00:00:00Z"})").issuedAt, now);

    // `access_token` is not taken as a substitute for `token`, and the string "300" is not
    // converted to a number. Wrong fields, a wrong top-level type and broken syntax all raise the
    // JSON library's exception.
    for (const std::string bad : {R"({"access_token":"abc"})", R"({"token":1})", R"({"token":"x","issued_at":5})",
                                  R"({"token":"x","expires_in":"300"})", "[]", "not json"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse(bad), nlohmann::json::exception);
    }
}

TEST(RegistryCredentials, BasicCredentialAndJSON) {
    // The password holds a colon on purpose. The encoded text is `user:pa:ss`, where the first
    // colon ends the user name, so later ones belong to the password.
    Registry::AuthConfig c{"user", "pa:ss"};
    EXPECT_EQ(c.encode(), "dXNlcjpwYTpzcw==");
    EXPECT_EQ(Registry::AuthConfig::fromJSON(c.toJSON()).password, "pa:ss");
    EXPECT_THROW(Registry::AuthConfig::fromJSON(nlohmann::json{{"username", "u"}}), nlohmann::json::exception);
}

// ---------------------------------------------------------------- token cache

class BearerCache : public ::testing::Test {
protected:
    // `base` is either the harness's own realm or a proxy in front of it, so a test can delay or
    // replace the token answer without changing the rest of the request.
    HTTPRequest tokenRequest(const RegistryHarness& h, const std::string& base) {
        HTTPRequest r(URLUtil::settingQueryItems(base, {{"service", "tesk-test-registry"},
                                                        {"scope", "repository:tests/cache:pull"}}),
                      "GET");
        r.setValue("Basic " + Registry::AuthConfig{h.username(), h.password()}.encode(), "Authorization");
        return r;
    }
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
    // Several threads may call header() at once, and each call can read the clock, so `now_` is
    // accessed under this lock once the fixture is built.
    std::mutex clockMutex_;
    // The returned function holds a pointer to the fixture. An auth object that uses it must not
    // outlive the test, which holds here because each one is a local of a test body.
    RegistryBearerAuth::Clock clock() {
        return [this] {
            std::lock_guard lock(clockMutex_);
            return now_;
        };
    }
    void setNow(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(clockMutex_);
        now_ = t;
    }
    void advance(std::chrono::seconds s) {
        std::lock_guard lock(clockMutex_);
        now_ += s;
    }
};

TEST_F(BearerCache, TokenIsReusedUntilItsExpiry) {
    RegistryHarness::Options o;
    o.mode = RegistryHarness::Mode::tokenAuth;
    RegistryHarness h(o);
    // The injected clock lets the test cross the expiry without waiting 300 real seconds.
    RegistryBearerAuth auth(URLSession::shared(), tokenRequest(h, h.tokenRealm()), clock());

    auto first = auth.header();
    EXPECT_EQ(first.rfind("Bearer ", 0), 0u);
    // From the moment the token was issued on.
    setNow(std::chrono::system_clock::now());
    EXPECT_EQ(auth.header(), first);
    EXPECT_EQ(h.tokenRequests().size(), 1u);
    // issued_at is the token server's own clock; the cache expires 300 s
    // after it, with no margin.
    advance(std::chrono::seconds(299));
    auth.header();
    EXPECT_EQ(h.tokenRequests().size(), 1u);
    advance(std::chrono::seconds(2));
    auth.header();
    EXPECT_EQ(h.tokenRequests().size(), 2u);
    // An explicit refresh fetches even though the cached token has only just been obtained.
    auth.refreshToken();
    EXPECT_EQ(h.tokenRequests().size(), 3u);
    // The harness logs whether an Authorization header came along, as a boolean and not as the
    // header's text.
    ASSERT_TRUE(h.tokenRequests()[0]["authorization"].get<bool>());
    auto expectedQuery = nlohmann::json::parse(
        R"([["service","tesk-test-registry"],["scope","repository:tests/cache:pull"]])");
    EXPECT_EQ(h.tokenRequests()[0]["query"], expectedQuery);
}

TEST_F(BearerCache, ZeroLifetimeFetchesEveryTime) {
    RegistryHarness::Options o;
    o.mode = RegistryHarness::Mode::tokenAuth;
    o.tokenLifetime = 0;
    RegistryHarness h(o);
    // No clock is passed, so the default one is used. With a lifetime of 0 the expiry equals the
    // issue time and the token is stale by the next call, yet each call must still return instead
    // of refetching without end.
    RegistryBearerAuth auth(URLSession::shared(), tokenRequest(h, h.tokenRealm()));
    auth.header();
    auth.header();
    auth.header();
    EXPECT_EQ(h.tokenRequests().size(), 3u);
}

TEST_F(BearerCache, ConcurrentCallersShareOneFetch) {
    RegistryHarness::Options o;
    o.mode = RegistryHarness::Mode::tokenAuth;
    RegistryHarness h(o);
    // The proxy slows the token answer down so that all callers arrive
    // while the fetch is in flight.
    FaultProxy slow(tokenServerHostPort(h));
    slow.setRules(nlohmann::json::parse(R"([{"path":"/token","action":{"delay":1.0}}])"));
    // The token request goes through the proxy, but the requests are counted at the harness behind
    // it, so the count shows how many fetches really reached the token server.
    RegistryBearerAuth auth(URLSession::shared(), tokenRequest(h, slow.url() + "/token"), clock());

    std::vector<std::string> headers(10);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector sized beforehand, so the writes need no lock.
    // `i` is captured by value because the loop goes on changing it.
    for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { headers[size_t(i)] = auth.header(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(h.tokenRequests().size(), 1u);
    // Sharing the fetch also means sharing its result: callers that waited get the same header as
    // the one that started it.
    for (const auto& hd : headers) EXPECT_EQ(hd, headers[0]);
}

TEST_F(BearerCache, FailedFetchDoesNotStick) {
    RegistryHarness::Options o;
    o.mode = RegistryHarness::Mode::tokenAuth;
    RegistryHarness h(o);
    FaultProxy proxy(tokenServerHostPort(h));
    // The rule applies once. The proxy answers the first fetch itself and lets the second through,
    // which is why the harness counts one request and not two.
    proxy.setRules(nlohmann::json::parse(R"([{"path":"/token","times":1,"action":{"status":500}}])"));
    RegistryBearerAuth auth(URLSession::shared(), tokenRequest(h, proxy.url() + "/token"), clock());

    // A 500 passes the status mapping; its body is no token answer.
    EXPECT_THROW(auth.header(), nlohmann::json::exception);
    // The same object must recover: neither the exception nor a fetch marked as running may remain
    // after a failure, or this call would fail or hang.
    EXPECT_EQ(auth.header().rfind("Bearer ", 0), 0u);
    EXPECT_EQ(h.tokenRequests().size(), 1u);
}

// ---------------------------------------------------------------- flows

TEST(RegistryBasicAuthFlow, CredentialsAreRequiredAndChecked) {
    RegistryHarness::Options o;
    o.mode = RegistryHarness::Mode::basicAuth;
    RegistryHarness h(o);

    auto r = makeRegistry(h.url());
    // The `true` allows credentials over plain http. RegistryTokenFlow has a test of the refusal
    // when it is false.
    r->authenticate(Registry::AuthConfig{h.username(), h.password()}, true);
    // The concrete type of `auth` shows which scheme authenticate() chose from the registry's
    // challenge.
    auto basic = std::dynamic_pointer_cast<RegistryBasicAuth>(r->auth);
    ASSERT_TRUE(basic);
    const Registry::AuthConfig creds{h.username(), h.password()};
    EXPECT_EQ(basic->header(), "Basic " + creds.encode());
    auto d = r->pushBlob(std::vector<uint8_t>{1, 2, 3}, "tests/basic", OCI::MediaType::metadataJSON);
    // Pushing a blob and reading the same bytes back proves that the registry accepts the header,
    // beyond its text being right.
    EXPECT_EQ(r->pullBlob("tests/basic", d.digest, OCI::MediaType::metadataJSON), (std::vector<uint8_t>{1, 2, 3}));

    auto wrong = makeRegistry(h.url());
    // authenticate() tries the credentials against the registry, so a wrong password fails here
    // and not at the first push or pull.
    auto e = expectRegistryError([&] { wrong->authenticate(Registry::AuthConfig{h.username(), "nope"}, true); });
    EXPECT_EQ(e.kind(), RegistryError::Kind::unauthorized);
    EXPECT_EQ(e.errorMessage(), "Unauthorized");

    auto none = makeRegistry(h.url());
    // With no credentials at all the caller gets a message saying what is needed, not the plain
    // "Unauthorized" of a refused password.
    EXPECT_EQ(expectRegistryError([&] { none->authenticate(std::nullopt, true); }).errorMessage(),
              "Username and password are required for basic authentication.");
}

class RegistryTokenFlow : public ::testing::Test {
protected:
    static RegistryHarness::Options tokenOptions() {
        RegistryHarness::Options o;
        o.mode = RegistryHarness::Mode::tokenAuth;
        return o;
    }
};

TEST_F(RegistryTokenFlow, PushThenPullWithTokensTheRegistryAccepts) {
    RegistryHarness h(tokenOptions());
    // The proxy shows what the registry itself receives.
    FaultProxy proxy(h.hostPort());
    Registry::AuthConfig creds{h.username(), h.password()};

    auto pusher = makeRegistry(proxy.url());
    pusher->authenticate(creds, true, "tests/token", "v1", Registry::AuthScope::push);
    ASSERT_TRUE(std::dynamic_pointer_cast<RegistryBearerAuth>(pusher->auth));
    // The config blob goes up before the manifest that refers to it, since a registry may refuse a
    // manifest whose blobs it does not have.
    auto config = pusher->pushBlob(std::vector<uint8_t>{'{', '}'}, "tests/token", OCI::MediaType::configJSON);
    OCI::Manifest m;
    m.config = config;
    auto digest = pusher->pushManifest(m, "tests/token", "v1");

    auto puller = makeRegistry(proxy.url());
    puller->authenticate(creds, true, "tests/token", "v1", Registry::AuthScope::pull);
    // The second part of the pulled pair is the digest, which must equal the one returned by the
    // push.
    EXPECT_EQ(puller->pullManifest("tests/token", "v1").second, digest);

    auto tokens = h.tokenRequests();
    // One token request for each authenticate() call: the blob and manifest transfers that follow
    // reuse the cached token.
    ASSERT_EQ(tokens.size(), 2u);
    for (const auto& t : tokens) {
        EXPECT_TRUE(t["authorization"].get<bool>());
        EXPECT_EQ(t["query"][0], nlohmann::json::parse(R"(["service","tesk-test-registry"])"));
    }
    // The registry's challenge names the actions in no fixed order.
    const std::string pushScope = tokens[0]["query"][1][1];
    EXPECT_TRUE(pushScope == "repository:tests/token:pull,push" || pushScope == "repository:tests/token:push,pull")
        << pushScope;
    EXPECT_EQ(tokens[1]["query"][1][1], "repository:tests/token:pull");
    // The credentials go to the token server only.
    for (const auto& req : proxy.requests()) {
        auto a = req["headers"].value("authorization", "");
        EXPECT_TRUE(a.empty() || a.rfind("Bearer ", 0) == 0) << a;
    }
}

TEST_F(RegistryTokenFlow, AnonymousWrongPasswordAndMissingScope) {
    auto o = tokenOptions();
    o.allowAnonymousTokens = true;
    RegistryHarness h(o);

    auto anonymous = makeRegistry(h.url());
    // Without credentials a token is still requested, just with no Authorization header. For a
    // push the reference "x" need not exist yet.
    anonymous->authenticate(std::nullopt, true, "tests/anon", "x", Registry::AuthScope::push);
    ASSERT_EQ(h.tokenRequests().size(), 1u);
    EXPECT_FALSE(h.tokenRequests()[0]["authorization"].get<bool>());

    auto wrong = makeRegistry(h.url());
    auto e = expectRegistryError([&] {
        // The harness would grant an anonymous token here, but a refused password must surface as
        // an error and not fall back to anonymous access.
        wrong->authenticate(Registry::AuthConfig{h.username(), "wrong"}, true, "tests/anon", "x",
                            Registry::AuthScope::push);
    });
    EXPECT_EQ(e.errorMessage(), "Unauthorized");

    auto noScope = makeRegistry(h.url());
    // Only the name is given. Reference and scope are left at their defaults, and a bearer
    // challenge cannot be answered without them.
    EXPECT_EQ(expectRegistryError([&] { noScope->authenticate(std::nullopt, true, "tests/anon"); }).errorMessage(),
              "Name, reference and scope are required for bearer token authentication.");

    // A pull of a reference the registry does not have fails on the probe.
    auto missing = makeRegistry(h.url());
    EXPECT_EQ(expectRegistryError([&] {
                  missing->authenticate(std::nullopt, true, "tests/anon", "absent", Registry::AuthScope::pull);
              }).kind(),
              RegistryError::Kind::notFound);
}

TEST_F(RegistryTokenFlow, ExpiredTokenIsRefreshedOnce) {
    auto o = tokenOptions();
    // The first token handed out is already expired, so authenticate() has to fetch a second one:
    // two requests in all.
    o.expiredTokens = 1;
    RegistryHarness h(o);
    auto r = makeRegistry(h.url());
    r->authenticate(Registry::AuthConfig{h.username(), h.password()}, true, "tests/expired", "v1",
                    Registry::AuthScope::push);
    EXPECT_EQ(h.tokenRequests().size(), 2u);
    r->pushBlob(std::vector<uint8_t>{9}, "tests/expired", OCI::MediaType::metadataJSON);
    // The count stays at two because the blob push uses the refreshed token.
    EXPECT_EQ(h.tokenRequests().size(), 2u);
}

TEST_F(RegistryTokenFlow, CredentialsStayOffPlainHttpUnlessInsecureIsAllowed) {
    RegistryHarness h(tokenOptions());
    auto r = makeRegistry(h.url());
    auto e = expectRegistryError([&] {
        r->authenticate(Registry::AuthConfig{h.username(), h.password()}, false, "tests/plain", "v1",
                        Registry::AuthScope::push);
    });
    EXPECT_EQ(e.kind(), RegistryError::Kind::authValidation);
    EXPECT_NE(e.errorMessage().find("plain http"), std::string::npos);
    // The refusal comes before the token server is contacted, so the password never leaves the
    // client. An error raised after the request would be too late.
    EXPECT_TRUE(h.tokenRequests().empty());
}

TEST(RegistryChallengeParameters, RealmAndParametersFromTheScopedChallenge) {
    RegistryHarness h;
    // The proxy replaces the registry's answer with the challenge under test, so how the harness
    // itself is set up to authenticate does not matter here.
    FaultProxy proxy(h.hostPort());
    struct Case {
        std::string challenge;
        std::optional<std::string> url;  // expected token request URL; none: error
        std::string error;
    };
    // The realm becomes the address and the other parameters its query, in header order and
    // percent-encoded: `:` as `%3a` and `,` as `%2c`. A query already in the realm is replaced, so
    // `?old=1` disappears, and the realm need not come first. A missing realm and a parameter with
    // no value give different errors.
    const std::vector<Case> cases = {
        {R"(Bearer realm="http://127.0.0.1:1/token",service="reg",scope="repository:a:pull,push")",
         "http://127.0.0.1:1/token?service=reg&scope=repository%3aa%3apull%2cpush", ""},
        {R"(Bearer service="reg", realm="http://127.0.0.1:1/t?old=1")", "http://127.0.0.1:1/t?service=reg", ""},
        {R"(Bearer service="reg")", std::nullopt,
         R"(Token server address not present in realm attribute of authentication challenge: Bearer service="reg")"},
        {R"(Bearer realm="http://127.0.0.1:1/t",service=)", std::nullopt,
         R"(Cannot parse Authentication header: Bearer realm="http://127.0.0.1:1/t",service=)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        // The rule matches POST because the probe for the push scope is a POST; with another
        // method the canned 401 would not be returned.
        proxy.setRules(nlohmann::json::array(
            {{{"method", "POST"}, {"action", {{"status", 401}, {"headers", {{"WWW-Authenticate", c.challenge}}}}}}}));
        auto r = makeRegistry(proxy.url());
        // The scheme is set by hand because this test calls createBearerTokenRequest directly,
        // without going through authenticate().
        r->setScheme("http");
        try {
            // This builds the token request but does not send it, so the realms on port 1 need no
            // listener.
            auto request = r->createBearerTokenRequest(std::nullopt, "a", "v1", Registry::AuthScope::push);
            // A case that expects an error but gets a request stops here, before the empty `url`
            // is dereferenced. The check in the catch block covers the opposite mismatch.
            ASSERT_TRUE(c.url);
            ASSERT_TRUE(request);
            EXPECT_EQ(request->url, *c.url);
            EXPECT_EQ(request->method, "GET");
            EXPECT_FALSE(request->value("Authorization"));
        } catch (const RegistryError& e) {
            EXPECT_FALSE(c.url);
            EXPECT_EQ(e.errorMessage(), c.error);
        }
    }
}

}  // namespace
}  // namespace tesk::test
