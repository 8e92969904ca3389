// The registry client against a real registry: ping, manifests, blobs and
// uploads, byte for byte.

#include <gtest/gtest.h>

#include "RegistryTestSupport.hpp"

namespace tesk::test {
namespace {

// Pushes manifests, blobs, file regions and configs to a live registry and checks what comes back,
// along with digests, log lines and progress totals. One registry serves the whole suite and keeps
// its content from test to test, so the tests use different repository names; sharing a name could
// turn an expected upload into a skip. Expected digests are computed here from the bytes,
// independently of the client's answer. Where the client's own view is not enough, requests go
// straight through URLSession or are read from a proxy's record.
OCI::Manifest sampleManifest(const OCI::Descriptor& config, const std::vector<OCI::Descriptor>& layers) {
    OCI::Manifest m;
    m.schemaVersion = 2;
    m.mediaType = OCI::MediaType::manifest;
    m.config = config;
    m.layers = layers;
    m.annotations = {{"com.brenlow.tesk-engine.disk-size.full", "1048576"}};
    return m;
}

// gtest makes a new fixture object for each test, so tmp_ is fresh each time, while the static
// harness is started once and deleted after the last test.
class RegistryRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness_ = new RegistryHarness(); }
    static void TearDownTestSuite() {
        delete harness_;
        harness_ = nullptr;
    }
    // Returns a new client on each call, authenticated without credentials, so tests share
    // registry content but no client state.
    std::shared_ptr<Registry> client() {
        auto r = makeRegistry(harness_->url());
        r->authenticate(std::nullopt, true);
        return r;
    }
    static RegistryHarness* harness_;
    TempDir tmp_;
};
RegistryHarness* RegistryRequests::harness_ = nullptr;

TEST_F(RegistryRequests, ApiRootAndScheme) {
    Registry r("https://127.0.0.1:5000");
    EXPECT_EQ(r.baseURL, "https://127.0.0.1:5000/v2/");
    r.setScheme("http");
    EXPECT_EQ(r.baseURL, "http://127.0.0.1:5000/v2/");
    EXPECT_EQ(r.scheme(), "http");

    // The open registry needs nothing: auth stays absent even with credentials.
    auto open = makeRegistry("https://" + harness_->hostPort());
    open->authenticate(Registry::AuthConfig{"someone", "secret"}, true);
    EXPECT_EQ(open->auth, nullptr);
    // The client was given an https URL, yet after authenticate its base must match the harness's
    // own URL, scheme included.
    EXPECT_EQ(open->baseURL, harness_->url() + "/v2/");
}

TEST_F(RegistryRequests, UploadPostHasNoContentTypeAndRepeatedHeadersAreJoined) {
    FaultProxy proxy(harness_->hostPort());
    auto r = makeRegistry(proxy.url());
    r->authenticate(std::nullopt, true);
    r->pushBlob(std::vector<uint8_t>{'x', 'y'}, "tests/post", OCI::MediaType::configJSON);
    // The count shows that a POST was really seen; without it the header check in the loop would
    // pass on an empty record.
    size_t posts = 0;
    for (const auto& request : proxy.requests()) {
        if (request["method"] != "POST") continue;
        ++posts;
        EXPECT_FALSE(request["headers"].contains("content-type")) << request.dump();
    }
    EXPECT_EQ(posts, 1u);

    // The headers are a list of pairs because the same name appears twice, which a JSON object
    // could not hold.
    proxy.setRules(nlohmann::json::parse(R"([{"method": "GET", "path": "^/v2/$", "action": {"status": 401,
        "headers": [["WWW-Authenticate", "Basic realm=\"one\""], ["WWW-Authenticate", "Bearer realm=\"two\""]]}}])"));
    // Sent through URLSession rather than the client, so the joined header can be read from the
    // response itself. The values keep their order and are separated by a comma and a space.
    HTTPRequest ping(proxy.url() + "/v2/", "GET");
    auto response = URLSession::shared()->data(ping).second;
    EXPECT_EQ(response.statusCode, 401);
    EXPECT_EQ(response.value("WWW-Authenticate"), std::optional<std::string>("Basic realm=\"one\", Bearer realm=\"two\""));
}

TEST_F(RegistryRequests, SmallBlobsAndManifestRoundTrip) {
    auto r = client();
    const std::string name = "tests/round-trip";
    auto config = std::vector<uint8_t>{'{', '}'};
    auto aux = randomBytes(300 * 1024, 7);

    auto configDescriptor = r->pushBlob(config, name, OCI::MediaType::configJSON);
    EXPECT_EQ(configDescriptor.digest, OCI::Digest::forBytes(config).value);
    // The two bytes of "{}".
    EXPECT_EQ(configDescriptor.size, 2);
    EXPECT_EQ(configDescriptor.mediaType, OCI::MediaType::configJSON);
    EXPECT_FALSE(configDescriptor.annotations);
    auto auxDescriptor = r->pushBlob(aux, name, OCI::MediaType::diskAux);
    EXPECT_TRUE(r->blobExists(name, auxDescriptor.digest));
    EXPECT_FALSE(r->blobExists(name, OCI::Digest::forBytes(std::string("absent")).value));

    // Pushing again skips the upload and returns the same descriptor.
    ScopedCapturedLog log;
    // The log capture starts after the first push, so the single "skipping" line belongs to this
    // second push.
    EXPECT_EQ(r->pushBlob(aux, name, OCI::MediaType::diskAux), auxDescriptor);
    EXPECT_EQ(log.handler->messages(LogLevel::info), std::vector<std::string>{"skipping blob " + auxDescriptor.digest});

    EXPECT_EQ(r->pullBlob(name, auxDescriptor.digest, OCI::MediaType::diskAux), aux);

    auto manifest = sampleManifest(configDescriptor, {auxDescriptor});
    auto digest = r->pushManifest(manifest, name, "v1");
    // Encoding the manifest again here must give the bytes that were sent, so this also relies on
    // the encoder being deterministic: a varying key order would change the digest.
    auto bytes = OCI::encoder().encode(manifest);
    EXPECT_EQ(digest, OCI::Digest::forBytes(bytes).value);

    // The registry's own digest of what it stored is the digest of the bytes sent.
    auto registryDigest = [&](const std::string& path, const std::string& accept) {
        HTTPRequest head(r->baseURL + path, "HEAD");
        // The manifest is asked for by its own media type, so that the registry describes the
        // stored form and not another one.
        head.setValue(accept, "Accept");
        return URLSession::shared()->data(head).second.value("Docker-Content-Digest");
    };
    EXPECT_EQ(registryDigest(name + "/manifests/v1", OCI::rawValue(OCI::MediaType::manifest)), digest);
    EXPECT_EQ(registryDigest(name + "/blobs/" + auxDescriptor.digest, "*/*"), auxDescriptor.digest);

    // There is no result to compare; the check is that this does not throw for a tag that exists.
    r->headManifest(name, "v1");
    auto [pulled, pulledDigest] = r->pullManifest(name, "v1");
    EXPECT_EQ(pulled, manifest);
    EXPECT_EQ(pulledDigest, digest);
    // A digest may stand in place of a tag and must lead to the same manifest digest.
    auto [byDigest, byDigestDigest] = r->pullManifest(name, digest);
    EXPECT_EQ(byDigestDigest, digest);
}

TEST_F(RegistryRequests, NotFoundCarriesTheRequestURL) {
    auto r = client();
    auto e = expectRegistryError([&] { r->pullManifest("tests/none", "missing"); });
    EXPECT_EQ(e.kind(), RegistryError::Kind::notFound);
    EXPECT_EQ(e.errorMessage(), "Not found: " + harness_->url() + "/v2/tests/none/manifests/missing");
    EXPECT_EQ(expectRegistryError([&] { r->headManifest("tests/none", "missing"); }).kind(),
              RegistryError::Kind::notFound);
}

TEST_F(RegistryRequests, StreamedUploadsOfFilesAndRegions) {
    auto r = client();
    const std::string name = "tests/streamed";
    // 3145745 bytes, an odd length, so the last piece is a partial one for any buffer of even
    // size.
    auto data = randomBytes(3 * 1024 * 1024 + 17, 11);
    auto file = tmp_ / "source.bin";
    writeBytes(file, data);

    std::vector<std::pair<int64_t, int64_t>> seen;
    std::mutex m;
    auto progress = std::make_shared<ImageTransportProgress>(int64_t(data.size()), [&](int64_t done, int64_t total) {
        // The lock keeps seen intact should progress be reported from more than one thread.
        std::lock_guard lock(m);
        seen.emplace_back(done, total);
    });

    // Whole file.
    auto whole = OCI::Digest::forBytes(data).value;
    r->pushBlob(UploadFile(file), name, whole, progress);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::make_pair(int64_t(data.size()), int64_t(data.size())));

    // A region in the middle, sent byte for byte.
    const int64_t offset = 1000001, size = 1234567;
    std::vector<uint8_t> region(data.begin() + offset, data.begin() + offset + size);
    auto regionDigest = OCI::Digest::forBytes(region).value;
    r->pushBlob(UploadFile(file), offset, size, name, regionDigest, progress);
    // The same progress object carries on from the first upload: 3145745 + 1234567 = 4380312,
    // which is beyond the total it was created with.
    EXPECT_EQ(progress->progress(), int64_t(data.size()) + size);
    EXPECT_EQ(r->pullBlob(name, regionDigest, OCI::MediaType::diskLayer), region);

    // Present already: only the probe, the whole size counted.
    ScopedCapturedLog log;
    auto before = progress->progress();
    r->pushBlob(UploadFile(file), offset, size, name, regionDigest, progress);
    // A skipped upload still counts its full size, otherwise an image with layers already present
    // would never reach its total.
    EXPECT_EQ(progress->progress(), before + size);
    EXPECT_EQ(log.handler->messages(LogLevel::info), std::vector<std::string>{"skipping blob " + regionDigest});

    // A wrong digest is refused by the registry: the upload is tried twice
    // and fails.
    EXPECT_THROW(r->pushBlob(UploadFile(file), 0, 1000, name, OCI::Digest::forBytes(std::string("other")).value, progress),
                 RegistryError);

    // regionDigest is already in the registry, yet a negative offset and, below, a file that
    // cannot be opened must throw instead of ending as a skip.
    EXPECT_THROW(r->pushBlob(UploadFile(file), -1, 10, name, regionDigest, progress), std::invalid_argument);
    EXPECT_THROW(r->pushBlob(UploadFile(tmp_ / "missing.bin"), name, regionDigest, progress), std::system_error);
}

TEST_F(RegistryRequests, StreamedDownloadsIntoAFileAtAnOffset) {
    auto r = client();
    const std::string name = "tests/download";
    auto data = randomBytes(2 * 1024 * 1024 + 5, 3);
    auto d = r->pushBlob(data, name, OCI::MediaType::imageArchiveLayer);

    auto dest = tmp_ / "dest.bin";
    // The download starts at byte 50 of these 100, so it replaces bytes 50 to 99 and extends the
    // file to 50 + 2097157 = 2097207 bytes. The first 50 must stay 0xAA.
    writeBytes(dest, std::vector<uint8_t>(100, 0xAA));
    auto progress = std::make_shared<ImageTransportProgress>(d.size, nullptr);
    r->pullBlob(name, d.digest, dest, 50, progress, OCI::DiskFormat::archived);
    auto out = readBytes(dest);
    // ASSERT, because the iterator ranges below would run past the end of a shorter file.
    ASSERT_EQ(out.size(), 50 + data.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 50), std::vector<uint8_t>(50, 0xAA));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 50));
    EXPECT_EQ(progress->progress(), d.size);

    // The destination must exist: it is never created.
    RegistrySettings s = fastSettings();
    // With no retries the first failure reaches the caller directly.
    s.downloadRetries = 0;
    auto strict = makeRegistry(harness_->url(), s);
    strict->authenticate(std::nullopt, true);
    EXPECT_THROW(strict->pullBlob(name, d.digest, tmp_ / "absent.bin", 0, progress, OCI::DiskFormat::archived),
                 std::filesystem::filesystem_error);
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "absent.bin"));
}

TEST_F(RegistryRequests, ImageConfigPushIsSkippedWhenPresent) {
    auto r = client();
    auto file = tmp_ / "config.json";
    // This text is exactly 38 bytes long, the size expected below; editing it means changing that
    // number.
    writeFile(file, R"({"architecture":"arm64","os":"darwin"})");
    ScopedCapturedLog log;
    auto first = r->pushImageConfig("tests/config", file);
    auto second = r->pushImageConfig("tests/config", file);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.mediaType, OCI::MediaType::configJSONLegacy);
    EXPECT_EQ(first.size, 38);
    // One push line followed by one skip line shows that the second call found the config. The
    // extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(log.handler->messages(LogLevel::info),
              (std::vector<std::string>{"pushing config " + first.digest, "skipping config " + first.digest}));
}

}  // namespace
}  // namespace tesk::test
