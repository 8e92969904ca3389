// The request layer's status handling and token refreshes, through the
// fault proxy in front of real registries.

#include <gtest/gtest.h>

#include <thread>

#include "RegistryTestSupport.hpp"

namespace tesk::test {
namespace {

// Sets up a registry client behind a proxy that answers chosen requests with a given status, then
// checks the error raised, the requests recorded by the proxy and the tokens the harness handed
// out. Rules come from statusRule, and the proxy's record is read directly or through
// countRequests. The counts mean something only from a known start, so a test pushes its data
// first, then clears the record or notes the token count, and then installs its rule. Sleeps go to
// a recorder where a test must show that no back-off took place.
const std::string kChallenge = R"(Bearer realm="http://127.0.0.1:1/token",service="x")";

// Here pathPart is a plain substring, whereas the path given to statusRule is written as a pattern
// with anchors such as "^/v2/$".
size_t countRequests(FaultProxy& proxy, const std::string& method, const std::string& pathPart) {
    size_t n = 0;
    for (const auto& r : proxy.requests()) {
        if (r["method"] == method && r["path"].get<std::string>().find(pathPart) != std::string::npos) ++n;
    }
    return n;
}

// Builds a rule list with one entry. Without times the key is left out, and the tests then count
// on the rule to go on matching; with times set to 1 the second matching request goes through to
// the registry.
nlohmann::json statusRule(const std::string& method, const std::string& path, int status,
                          std::optional<std::string> challenge = std::nullopt, std::optional<int> times = std::nullopt) {
    nlohmann::json action = {{"status", status}};
    if (challenge) action["headers"] = {{"WWW-Authenticate", *challenge}};
    nlohmann::json rule = {{"method", method}, {"path", path}, {"action", action}};
    if (times) rule["times"] = *times;
    // The explicit array call keeps the outer list: a braced initialiser around a single json
    // value can be taken as a copy of that value.
    return nlohmann::json::array({rule});
}

TEST(RegistryStatusHandling, EachOperationAcceptsOnlyItsSuccessCode) {
    RegistryHarness h;
    FaultProxy proxy(h.hostPort());
    auto r = makeRegistry(proxy.url());
    r->authenticate(std::nullopt, true);
    OCI::Manifest m;
    // This config blob is not pushed in this test. The manifest only has to be complete enough to
    // send, because the rule supplies the status of the PUT.
    m.config = {OCI::Digest::forBytes(std::string("c")).value, OCI::MediaType::configJSON, 1, std::nullopt};

    struct Case {
        std::string what;
        nlohmann::json rules;
        std::function<void()> call;
        std::string message;
    };
    // Codes such as 204 and 206 are in the 2xx range and still count as failures, so a check for
    // "2xx" in the client would break these cases. A 401 becomes "Unauthorized" only when it
    // carries a challenge. The lambdas hold r and m by reference, so both must outlive the table.
    const std::vector<Case> cases = {
        {"ping 204", statusRule("GET", "^/v2/$", 204), [&] { r->ping(); }, "Unexpected status code: 204"},
        {"401 without challenge", statusRule("GET", "^/v2/$", 401), [&] { r->ping(); }, "Unexpected status code: 401"},
        {"401 with challenge", statusRule("GET", "^/v2/$", 401, kChallenge), [&] { r->ping(); }, "Unauthorized"},
        {"400", statusRule("GET", "^/v2/$", 400), [&] { r->ping(); }, "Bad request"},
        {"upload POST 201", statusRule("POST", "/blobs/uploads/", 201), [&] { r->uploadLocation("a"); },
         "Unexpected status code: 201"},
        {"upload POST 202 without Location", statusRule("POST", "/blobs/uploads/", 202),
         [&] { r->uploadLocation("a"); }, "Missing upload location"},
        {"manifest PUT 200", statusRule("PUT", "/manifests/", 200), [&] { r->pushManifest(m, "a", "v1"); },
         "Unexpected status code: 200"},
        {"manifest GET 206", statusRule("GET", "/manifests/", 206), [&] { r->pullManifest("a", "v1"); },
         "Unexpected status code: 206"},
        {"small blob GET 500", statusRule("GET", "/blobs/", 500),
         [&] { r->pullBlob("a", OCI::Digest::forBytes(std::string("c")).value, OCI::MediaType::configJSON); },
         "Unexpected status code: 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proxy.setRules(c.rules);
        // Clearing the record per case makes the count of 1 below refer to this call alone.
        proxy.clearRequests();
        auto e = expectRegistryError(c.call);
        EXPECT_EQ(e.errorMessage(), c.message);
        // Without a bearer provider nothing is repeated.
        EXPECT_EQ(proxy.requests().size(), 1u);
    }
    // The same refusal seen through text(): it keeps the raw challenge, while errorMessage() gives
    // just "Unauthorized".
    proxy.setRules(statusRule("GET", "^/v2/$", 401, kChallenge));
    EXPECT_EQ(expectRegistryError([&] { r->ping(); }).text(), kChallenge);
}

TEST(RegistryStatusHandling, UploadLocationKeepsTheRegistrysQueryBeforeTheDigest) {
    RegistryHarness h;
    FaultProxy proxy(h.hostPort());
    auto r = makeRegistry(proxy.url());
    r->authenticate(std::nullopt, true);
    auto digest = OCI::Digest::forBytes(std::string("payload")).value;
    // The last argument is the body length: "payload" has 7 bytes, which returns below as
    // Content-Length "7".
    auto request = r->createUploadRequest("tests/location", digest, 7);
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.url.rfind(proxy.url() + "/v2/tests/location/blobs/uploads/", 0), 0u) << request.url;
    auto query = request.url.substr(request.url.find('?') + 1);
    EXPECT_EQ(query.rfind("_state=", 0), 0u) << query;
    // The digest must be the last query item. substr(7) drops the seven characters "sha256:", and
    // the colon is expected in its escaped form, %3a in lower case.
    EXPECT_EQ(query.substr(query.rfind('&') + 1), "digest=sha256%3a" + digest.substr(7)) << query;
    EXPECT_EQ(request.value("Content-Length"), "7");
    EXPECT_EQ(request.value("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(request.value("Authorization"));
}

// Fixture with a token-issuing registry, a proxy before it and a client that already holds a token
// for kName. Members are destroyed in reverse order of declaration, so the proxy goes before the
// harness it forwards to.
class TokenRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        RegistryHarness::Options o;
        o.mode = RegistryHarness::Mode::tokenAuth;
        harness_ = std::make_unique<RegistryHarness>(o);
        proxy_ = std::make_unique<FaultProxy>(harness_->hostPort());
        auto s = fastSettings();
        // Back-off goes to the recorder, so a test can prove from an empty list that a refresh did
        // not wait.
        s.sleep = sleeps_.sleeper();
        registry_ = makeRegistry(proxy_->url(), s);
        registry_->authenticate(Registry::AuthConfig{harness_->username(), harness_->password()}, true, kName, "v1",
                                Registry::AuthScope::push);
        blob_ = randomBytes(100 * 1024, 99);
        // The blob has to be stored before the tests install their rules, and the two lines after
        // it keep this push and its token out of the tests' counts.
        descriptor_ = registry_->pushBlob(blob_, kName, OCI::MediaType::diskLayer);
        proxy_->clearRequests();
        tokensBefore_ = harness_->tokenRequests().size();
    }
    // Counts from the end of SetUp, not from the last clearRequests, so the number adds up over
    // the phases of one test.
    size_t newTokens() { return harness_->tokenRequests().size() - tokensBefore_; }

    const std::string kName = "tests/refresh";
    std::unique_ptr<RegistryHarness> harness_;
    std::unique_ptr<FaultProxy> proxy_;
    std::shared_ptr<Registry> registry_;
    RecordedSleeps sleeps_;
    std::vector<uint8_t> blob_;
    OCI::Descriptor descriptor_;
    size_t tokensBefore_ = 0;
    TempDir tmp_;
};

TEST_F(TokenRefresh, PlainRequestRefreshesOnceAndRepeatsOnce) {
    proxy_->setRules(statusRule("GET", "/blobs/", 401, kChallenge, 1));
    EXPECT_EQ(registry_->pullBlob(kName, descriptor_.digest, OCI::MediaType::diskLayer), blob_);
    EXPECT_EQ(newTokens(), 1u);
    auto requests = proxy_->requests();
    // ASSERT ends the test here if a request is missing, since the next line indexes both entries.
    // Different Authorization headers prove that the repeat carried the new token.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0]["headers"]["authorization"], requests[1]["headers"]["authorization"]);

    proxy_->clearRequests();
    // Now the repeat is refused too. The client must give up after two GETs, and newTokens() reads
    // 2: one from the first half and one from this half.
    proxy_->setRules(statusRule("GET", "/blobs/", 401, kChallenge));
    EXPECT_EQ(expectRegistryError([&] {
                  registry_->pullBlob(kName, descriptor_.digest, OCI::MediaType::diskLayer);
              }).kind(),
              RegistryError::Kind::unauthorized);
    EXPECT_EQ(proxy_->requests().size(), 2u);
    EXPECT_EQ(newTokens(), 2u);
}

TEST_F(TokenRefresh, StreamedDownloadRefreshesWithoutSleepingAndIsBounded) {
    auto dest = tmp_ / "blob.bin";
    // The destination has to exist before a streamed pull, which does not create it.
    writeFile(dest, "");
    ScopedCapturedLog log;
    proxy_->setRules(statusRule("GET", "/blobs/", 401, kChallenge, 1));
    registry_->pullBlob(kName, descriptor_.digest, dest, 0, nullptr, OCI::DiskFormat::archived);
    EXPECT_EQ(readBytes(dest), blob_);
    EXPECT_EQ(newTokens(), 1u);
    EXPECT_TRUE(sleeps_.seconds().empty());
    auto infos = log.handler->messages(LogLevel::info);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "refreshing registry auth token for " + registry_->baseURL),
              infos.end());

    // A registry that keeps refusing fresh tokens ends the pull.
    proxy_->clearRequests();
    proxy_->setRules(statusRule("GET", "/blobs/", 401, kChallenge));
    auto e = expectRegistryError(
        [&] { registry_->pullBlob(kName, descriptor_.digest, dest, 0, nullptr, OCI::DiskFormat::archived); });
    EXPECT_EQ(e.errorMessage(), "Unauthorized");
    // The first attempt is not a refresh, hence the plus one: a limit of 3 would mean 4 GETs.
    EXPECT_EQ(countRequests(*proxy_, "GET", "/blobs/"), size_t(registry_->settings.downloadTokenRefreshes + 1));
    EXPECT_TRUE(sleeps_.seconds().empty());
}

TEST_F(TokenRefresh, FailedUploadRefreshesBeforeItsSecondAttempt) {
    auto data = randomBytes(10000, 5);
    auto file = tmp_ / "up.bin";
    writeBytes(file, data);
    // The status is 500, not 401, so the new token counted below comes from the upload's own retry
    // and not from a challenge.
    proxy_->setRules(statusRule("PUT", "/blobs/uploads/", 500, std::nullopt, 1));
    registry_->pushBlob(UploadFile(file), kName, OCI::Digest::forBytes(data).value, nullptr);
    EXPECT_EQ(newTokens(), 1u);
    EXPECT_EQ(countRequests(*proxy_, "PUT", "/blobs/uploads/"), 2u);
}

TEST_F(TokenRefresh, ConcurrentDownloadsShareOneClientAndOneToken) {
    // A fresh client: its first token is fetched by whichever transfer
    // comes first, the others wait for that fetch.
    auto s = fastSettings();
    auto r = makeRegistry(proxy_->url(), s);
    r->authenticate(Registry::AuthConfig{harness_->username(), harness_->password()}, true, kName, "v1",
                    Registry::AuthScope::push);
    auto before = harness_->tokenRequests().size();
    // Swaps in a bearer provider built from the same token request. The count in before was taken
    // after authenticate, so that call's own token is left out.
    r->auth = std::make_shared<RegistryBearerAuth>(
        r->session, std::dynamic_pointer_cast<RegistryBearerAuth>(r->auth)->request());

    std::vector<std::vector<uint8_t>> blobs;
    std::vector<OCI::Descriptor> descriptors;
    for (int i = 0; i < 4; ++i) {
        blobs.push_back(randomBytes(256 * 1024, uint64_t(100 + i)));
        // These pushes use registry_, which has its own token. If they fetched another one, the
        // final count of 1 would no longer hold.
        descriptors.push_back(registry_->pushBlob(blobs.back(), kName, OCI::MediaType::diskLayer));
    }
    auto progress = std::make_shared<ImageTransportProgress>(4 * 256 * 1024, nullptr);
    std::vector<std::thread> threads;
    std::vector<std::string> errors(4);
    for (int i = 0; i < 4; ++i) {
        auto dest = tmp_ / ("c" + std::to_string(i));
        writeFile(dest, "");
        // i and dest are copied because they change or end with each loop pass; the rest is held
        // by reference until the joins. An exception leaving a thread would end the process, so
        // its text goes into that thread's own slot, which needs no lock.
        threads.emplace_back([&, i, dest] {
            try {
                r->pullBlob(kName, descriptors[size_t(i)].digest, dest, 0, progress, OCI::DiskFormat::archived);
            } catch (const std::exception& e) {
                errors[size_t(i)] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(errors[size_t(i)], "");
        EXPECT_EQ(readBytes(tmp_ / ("c" + std::to_string(i))), blobs[size_t(i)]);
    }
    EXPECT_EQ(progress->progress(), 4 * 256 * 1024);
    // Four transfers started without a token, and a single fetch served them.
    EXPECT_EQ(harness_->tokenRequests().size() - before, 1u);
}

TEST(BasicRefresh, ChallengeOnADownloadFailsAtOnce) {
    RegistryHarness::Options o;
    o.mode = RegistryHarness::Mode::basicAuth;
    RegistryHarness h(o);
    FaultProxy proxy(h.hostPort());
    RecordedSleeps sleeps;
    auto s = fastSettings();
    s.sleep = sleeps.sleeper();
    auto r = makeRegistry(proxy.url(), s);
    r->authenticate(Registry::AuthConfig{h.username(), h.password()}, true);
    auto d = r->pushBlob(randomBytes(1000, 1), "tests/basic", OCI::MediaType::diskLayer);
    TempDir tmp;
    writeFile(tmp / "b.bin", "");
    proxy.clearRequests();
    // The rule has no times limit, so a retry would be refused and recorded as well. One request
    // and no sleeps therefore show that basic auth neither refreshes nor backs off.
    proxy.setRules(statusRule("GET", "/blobs/", 401, R"(Basic realm="x")"));
    auto e = expectRegistryError(
        [&] { r->pullBlob("tests/basic", d.digest, tmp / "b.bin", 0, nullptr, OCI::DiskFormat::archived); });
    EXPECT_EQ(e.kind(), RegistryError::Kind::unauthorized);
    EXPECT_EQ(e.text(), R"(Basic realm="x")");
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(sleeps.seconds().empty());
}

}  // namespace
}  // namespace tesk::test
