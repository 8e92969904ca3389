// Blob transfers through a fault-injecting proxy in front of a real
// registry: retries, back-off, dropped and stalled connections, corrupted
// bodies, foreign upload locations, cancellation, and compressed chunks
// decompressed into place.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "Platform/Compression/LZ4Stream.hpp"
#include "RegistryTestSupport.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk::test {
namespace {

// The repository most tests push to and pull from. A case that must not find its blob already
// stored adds a suffix such as "-pieces" to get a repository of its own.
const std::string kName = "tests/faults";

// The proxy logs requests and applies the rules a test sets. Code under test goes through it by
// way of client(), while test set-up and final checks talk to the registry directly, so they
// neither trigger a rule nor appear in count(). Registry and proxy live for the whole suite, so
// blobs stored by one test are still there for the next; tests use other seeds, sizes or
// repositories where that matters.
class BlobFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        registry_ = new RegistryHarness();
        // The proxy needs the registry's address, so it is made second and deleted first.
        proxy_ = new FaultProxy(registry_->hostPort());
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete registry_;
    }
    // The proxy outlives a test, so a rule or a logged request left by the previous one would
    // change this one's counts.
    void SetUp() override {
        proxy_->clearRules();
        proxy_->clearRequests();
    }

    // The settings passed in keep everything but their sleep and random functions, which are
    // replaced here. A test that needs a real sleep or another random value has to build its
    // registry with makeRegistry instead.
    std::shared_ptr<Registry> client(RegistrySettings s = fastSettings()) {
        s.sleep = sleeps_.sleeper();
        // A fixed value makes the back-off exact: attempt n waits 2^n * (1 + 0.5 / 2) seconds, so
        // 1.25, 2.5, 5 and 10.
        s.random = [] { return 0.5; };
        auto r = makeRegistry(proxy_->url(), std::move(s));
        // This sends a request for /v2/ through the proxy, so it is in the request log as well.
        // Rules and counts that name a path or another method leave it out.
        r->authenticate(std::nullopt, true);
        return r;
    }
    // A rule with "times" is used up after that many matches; one without it goes on applying,
    // which the tests of lasting failures need.
    void rules(const std::string& json) { proxy_->setRules(nlohmann::json::parse(json)); }
    // The path is matched as a substring, so "/blobs/" also matches "/blobs/uploads/"; the method
    // is what keeps downloads and uploads apart.
    size_t count(const std::string& method, const std::string& pathPart) {
        size_t n = 0;
        for (const auto& r : proxy_->requests()) {
            if (r["method"] == method && r["path"].get<std::string>().find(pathPart) != std::string::npos) ++n;
        }
        return n;
    }
    // A blob in the registry, pushed around the proxy.
    OCI::Descriptor storedBlob(const std::vector<uint8_t>& data) {
        // The descriptor returned holds the digest and size of the bytes as stored. For a
        // compressed chunk that is the compressed size, not the size it unpacks to.
        auto direct = makeRegistry(registry_->url());
        direct->authenticate(std::nullopt, true);
        return direct->pushBlob(data, kName, OCI::MediaType::diskLayer);
    }
    // With a size, the file is grown by truncate, so it reads as zeros without having data blocks.
    // The tests that measure allocated space start from that. Calling it again with the same name
    // empties the file first.
    std::filesystem::path emptyFile(const std::string& name, off_t size = 0) {
        auto p = tmp_ / name;
        writeFile(p, "");
        if (size) {
            // EXPECT_EQ, because ASSERT_EQ returns without a value and cannot be used in a
            // function that has to return a path.
            EXPECT_EQ(::truncate(p.c_str(), size), 0);
        }
        return p;
    }

    static RegistryHarness* registry_;
    static FaultProxy* proxy_;
    // GoogleTest makes a new fixture object for each test, so this starts empty there, but a loop
    // inside a test has to clear it between rounds.
    RecordedSleeps sleeps_;
    TempDir tmp_;
};
RegistryHarness* BlobFaults::registry_ = nullptr;
FaultProxy* BlobFaults::proxy_ = nullptr;

// A file can be read again from its start, so a refused upload gets one more attempt. The location
// of the first attempt is not reused: the second begins with a POST of its own, hence two POSTs
// and two PUTs for one blob.
TEST_F(BlobFaults, StreamedUploadIsRepeatedOnceWithANewLocation) {
    auto data = randomBytes(200 * 1024, 21);
    auto file = tmp_ / "up.bin";
    writeBytes(file, data);
    auto digest = OCI::Digest::forBytes(data).value;
    auto progress = std::make_shared<ImageTransportProgress>(int64_t(data.size()), nullptr);

    rules(R"([{"method":"PUT","times":1,"action":{"status":500}}])");
    ScopedCapturedLog log;
    client()->pushBlob(UploadFile(file), kName, digest, progress);
    EXPECT_EQ(count("POST", "/blobs/uploads/"), 2u);
    EXPECT_EQ(count("PUT", "/blobs/uploads/"), 2u);
    EXPECT_EQ(log.handler->messages(LogLevel::warning), std::vector<std::string>{"retrying blob " + digest});
    // The repeat follows at once, without the back-off that downloads use.
    EXPECT_TRUE(sleeps_.seconds().empty());

    // Refused twice: the second refusal is the failure; no third attempt.
    proxy_->clearRequests();
    rules(R"([{"method":"PUT","action":{"status":500}}])");
    auto other = randomBytes(1000, 22);
    // The same file now holds other content, so this push has a digest the registry has not stored
    // yet.
    writeBytes(file, other);
    auto e = expectRegistryError(
        [&] { client()->pushBlob(UploadFile(file), 0, 1000, kName, OCI::Digest::forBytes(other).value, progress); });
    EXPECT_EQ(e.errorMessage(), "Unexpected status code: 500");
    EXPECT_EQ(count("PUT", "/blobs/uploads/"), 2u);

    // The in-memory upload is not repeated.
    proxy_->clearRequests();
    // The rule has no "times" and is still in force, so a second PUT would be refused and counted
    // too.
    EXPECT_THROW(client()->pushBlob(other, kName, OCI::MediaType::diskAux), RegistryError);
    EXPECT_EQ(count("PUT", "/blobs/uploads/"), 1u);
}

// A probe that took an unexpected status for "not there" or "there" would cause a needless upload
// or skip a needed one. Such statuses therefore have to throw.
TEST_F(BlobFaults, ExistenceProbeOnlyTrustsAClearAnswer) {
    auto r = client();
    // 204 is in the success range and still is no answer to this question, so it is refused like
    // the 500. 403 has a message of its own.
    const std::vector<std::tuple<int, std::string>> cases = {
        {500, "Unexpected status code: 500"},
        {403, "Forbidden"},
        {204, "Unexpected status code: 204"},
    };
    for (const auto& [status, message] : cases) {
        SCOPED_TRACE(status);
        rules(R"([{"method":"HEAD","action":{"status":)" + std::to_string(status) + "}}]");
        auto e = expectRegistryError([&] { r->blobExists(kName, OCI::Digest::forBytes(std::string("x")).value); });
        EXPECT_EQ(e.errorMessage(), message);
    }
}

// A download's progress comes in a few large counts, not one for each of
// the registry's small pieces: a count may cost its handler a system call.
TEST_F(BlobFaults, ADownloadReportsItsProgressInFewLargeCounts) {
    // 5 MiB is large enough that reporting each small piece received would go far over the limit
    // checked below.
    auto data = randomBytes(5 << 20, 41);
    auto d = storedBlob(data);
    std::vector<int64_t> reported;
    auto progress = std::make_shared<ImageTransportProgress>(
        d.size, [&](int64_t done, int64_t) { reported.push_back(done); });
    client()->pullBlob(kName, d.digest, emptyFile("few.bin"), 0, progress, OCI::DiskFormat::archived);
    ASSERT_FALSE(reported.empty());
    // The handler gets running totals, not increments, so the last one has to equal the blob's
    // size.
    EXPECT_EQ(reported.back(), d.size);
    // One count for each full receive block, and one more for a rest shorter than a block.
    EXPECT_LE(reported.size(), size_t(d.size) / BlobDownloaderSettings{}.receiveBlockSize + 1);
}

// Each kind of failure is run twice: four failures and a success, then failures until the attempts
// run out. The expected back-off is the same for all of them, whether the fault is a status, a
// lost connection or a wrong digest.
TEST_F(BlobFaults, DownloadBacksOffAndRetriesEveryFailureKind) {
    auto data = randomBytes(300 * 1024, 31);
    auto d = storedBlob(data);
    // The texts are the beginnings of the messages; what follows them may vary, so the checks
    // below compare prefixes. The last case transfers every byte and can be noticed only once the
    // whole blob has been hashed.
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {R"({"status":500})", "Unexpected status code: 500"},
        {R"({"status":404})", "Not found: " + proxy_->url() + "/v2/" + kName + "/blobs/" + d.digest},
        {R"({"drop_after":1000})", "The network connection was lost."},
        {R"({"corrupt":true})", "Blob does not match its digest: expected " + d.digest},
    };
    for (const auto& [action, message] : cases) {
        SCOPED_TRACE(action);
        sleeps_.sleeps.clear();
        // The file is emptied for each case, so content left by the previous one cannot pass for a
        // successful pull.
        auto dest = emptyFile("dest.bin");
        auto progress = std::make_shared<ImageTransportProgress>(d.size, nullptr);

        // Four failures, then success.
        rules(R"([{"method":"GET","path":"/blobs/","times":4,"action":)" + action + "}]");
        // The rule above names "/blobs/", so the request for /v2/ that client() sends cannot use
        // up one of its four failures.
        ScopedCapturedLog log;
        client()->pullBlob(kName, d.digest, dest, 0, progress, OCI::DiskFormat::archived);
        EXPECT_EQ(readBytes(dest), data);
        // What failed attempts counted is taken back: the blob counts once.
        EXPECT_EQ(progress->progress(), d.size);
        // Four failures give four waits, each double the one before; the fifth attempt succeeds,
        // so nothing is waited for after it.
        EXPECT_EQ(sleeps_.seconds(), (std::vector<double>{1.25, 2.5, 5.0, 10.0}));
        auto warnings = log.handler->messages(LogLevel::warning);
        ASSERT_EQ(warnings.size(), 4u);
        EXPECT_EQ(warnings[0].substr(0, warnings[0].find(" due to: ")), "retrying blob " + d.digest + " after 1.25s");
        EXPECT_EQ(warnings[2].substr(0, warnings[2].find(" due to: ")), "retrying blob " + d.digest + " after 5.0s");
        // The separator " due to: " is 9 characters long, so the text compared starts right after
        // it.
        EXPECT_EQ(warnings[0].substr(warnings[0].find(" due to: ") + 9, message.size()), message);
        // The info line is written once for the pull, not once for each attempt.
        EXPECT_EQ(log.handler->messages(LogLevel::info), std::vector<std::string>{"pulling blob " + d.digest});

        // Failing for good: six attempts, five sleeps, the last failure.
        sleeps_.sleeps.clear();
        // The requests of the successful pull are in the log too and have to go before the six
        // attempts are counted.
        proxy_->clearRequests();
        rules(R"([{"method":"GET","path":"/blobs/","action":)" + action + "}]");
        try {
            client()->pullBlob(kName, d.digest, dest, 0, progress, OCI::DiskFormat::archived);
            ADD_FAILURE() << "pull succeeded";
        } catch (const std::exception& e) {
            // The failure kinds need not share an exception type, so the check goes by the
            // description of whatever was thrown.
            EXPECT_EQ(localizedDescription(e).substr(0, message.size()), message);
        }
        EXPECT_EQ(sleeps_.seconds().size(), 5u);
        EXPECT_EQ(count("GET", "/blobs/"), 6u);
        // The progress object was already at d.size from the pull that succeeded. It stays there
        // because each failed attempt takes back what it counted; otherwise the total would have
        // grown.
        EXPECT_EQ(progress->progress(), d.size);
    }
}

// Runs the back-off with the random value at both ends of its range. For the third wait the base
// is 4 s, so the delays must lie from 4 s up to, but not including, 6 s.
TEST_F(BlobFaults, BackOffDelaysStayInTheirRanges) {
    auto d = storedBlob(randomBytes(1000, 32));
    rules(R"([{"method":"GET","path":"/blobs/","action":{"status":500}}])");
    for (double r : {0.0, 0.999999}) {
        SCOPED_TRACE(r);
        sleeps_.sleeps.clear();
        auto s = fastSettings();
        s.sleep = sleeps_.sleeper();
        s.random = [r] { return r; };
        // Built without client(), which would put its fixed 0.5 in place of this random value.
        auto reg = makeRegistry(proxy_->url(), s);
        reg->authenticate(std::nullopt, true);
        EXPECT_THROW(reg->pullBlob(kName, d.digest, emptyFile("x.bin"), 0, nullptr, OCI::DiskFormat::archived),
                     RegistryError);
        auto got = sleeps_.seconds();
        ASSERT_EQ(got.size(), 5u);
        for (size_t n = 0; n < 5; ++n) {
            // 1, 2, 4, 8 and 16 seconds for the five waits.
            double base = double(1 << n);
            EXPECT_GE(got[n], base);
            EXPECT_LT(got[n], base * 1.5);
        }
    }
}

TEST_F(BlobFaults, StalledTransferFailsOnTheIdleLimitAndIsRetried) {
    auto data = randomBytes(512 * 1024, 41);
    auto d = storedBlob(data);
    auto s = fastSettings();
    // The limit is on time without any bytes, not on the whole transfer. It is well below the 8 s
    // stall, so it must be what ends the first attempt.
    s.transferIdleTimeout = std::chrono::seconds(1);
    rules(R"([{"method":"GET","path":"/blobs/","times":1,"action":{"stall_after":4096,"stall":8}}])");
    ScopedCapturedLog log;
    auto dest = emptyFile("stall.bin");
    auto start = std::chrono::steady_clock::now();
    client(s)->pullBlob(kName, d.digest, dest, 0, nullptr, OCI::DiskFormat::archived);
    // About 1 s goes to the idle limit, and the back-off is recorded rather than slept. Sitting
    // out the 8 s stall would exceed the 4 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(readBytes(dest), data);
    auto warnings = log.handler->messages(LogLevel::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("due to: The request timed out."), std::string::npos) << warnings[0];
}

TEST_F(BlobFaults, CancelDuringBackOffReturnsPromptly) {
    auto d = storedBlob(randomBytes(1000, 51));
    rules(R"([{"method":"GET","path":"/blobs/","action":{"status":500}}])");
    auto s = fastSettings();
    s.random = [] { return 0.999; };  // the real sleep, 1.5 s at first
    // client() would replace the sleep by a recorder that returns at once, and there would be no
    // wait left to cancel.
    auto r = makeRegistry(proxy_->url(), s);
    r->authenticate(std::nullopt, true);
    auto token = std::make_shared<CancellationToken>();
    r->cancellation = token;
    // Written by the canceller thread and read only after join(), so it needs no lock.
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
        // One GET logged means the first attempt has reached the proxy, and its 500 leads into the
        // back-off. The token is cancelled even if this wait runs out, so that the pull cannot go
        // on for good.
        eventually([&] { return count("GET", "/blobs/") >= 1; }, std::chrono::seconds(10));
        cancelledAt = std::chrono::steady_clock::now();
        token->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(r->pullBlob(kName, d.digest, emptyFile("c.bin"), 0, nullptr, OCI::DiskFormat::archived),
                 CancellationError);
    auto end = std::chrono::steady_clock::now();
    canceller.join();
    // The first back-off lasts about 1.5 s. Returning within 0.5 s of the cancellation shows that
    // the sleep was broken off and not merely followed by a check.
    EXPECT_LT(end - cancelledAt, std::chrono::milliseconds(500));
    EXPECT_LT(end - start, std::chrono::seconds(5));
    // A second request is tolerated in case the cancellation arrives late; further ones would mean
    // that the retries went on.
    EXPECT_LE(count("GET", "/blobs/"), 2u);
}

// Here the token comes with the options of one pull, while the test before sets it on the registry
// object. The cancellation has to reach a connection that is open but delivers nothing.
TEST_F(BlobFaults, CancelDuringATransferStopsIt) {
    auto d = storedBlob(randomBytes(64 * 1024, 52));
    rules(R"([{"method":"GET","path":"/blobs/","action":{"stall_after":1000,"stall":20}}])");
    auto s = fastSettings();
    s.sleep = sleeps_.sleeper();
    auto r = makeRegistry(proxy_->url(), s);
    r->authenticate(std::nullopt, true);
    auto token = std::make_shared<CancellationToken>();
    RegistryPullOptions options;
    options.cancellation = token;
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
        eventually([&] { return count("GET", "/blobs/") >= 1; }, std::chrono::seconds(10));
        cancelledAt = std::chrono::steady_clock::now();
        token->cancel();
    });
    EXPECT_THROW(r->pullBlob(kName, d.digest, emptyFile("t.bin"), 0, nullptr, OCI::DiskFormat::archived, options),
                 CancellationError);
    auto end = std::chrono::steady_clock::now();
    canceller.join();
    // Measured from the cancellation, and far less than the 20 s the proxy would hold the
    // connection.
    EXPECT_LT(end - cancelledAt, std::chrono::seconds(2));
}

TEST_F(BlobFaults, ForeignUploadLocationGetsNoCredentials) {
    auto data = randomBytes(150 * 1024, 61);
    auto digest = OCI::Digest::forBytes(data).value;
    auto file = tmp_ / "foreign.bin";
    writeBytes(file, data);
    // A whole file, and one sent in pieces as it is written.
    for (bool pieces : {false, true}) {
        SCOPED_TRACE(pieces ? "pieces" : "whole");
        proxy_->clearRequests();
        auto s = fastSettings();
        // With the preferred size and the upper limit equal, each piece but the last is exactly 64
        // KiB, which makes the number of requests predictable.
        s.uploadPieceSize = s.uploadPieceLimit = 64 * 1024;
        auto r = client(s);
        // As if authenticated: the header must stay with the registry's origin.
        r->auth = std::make_shared<RegistryBasicAuth>("Basic c2VjcmV0OnNlY3JldA==");
        // The proxy changes the Location in the registry's answer so that it points to its
        // alternate port. Another port is another origin, and the log can tell the two apart by
        // it.
        rules(R"([{"method":"POST","path":"/blobs/uploads/","action":{"rewrite_location":true}}])");
        if (pieces) {
            GrowingBlob blob(openForReading(file), file);
            // Finished before the push begins, so the sender knows the digest and the full size
            // from the start.
            blob.finish(digest, int64_t(data.size()));
            // Not there yet, in the repository used for this case.
            EXPECT_TRUE(r->pushBlob(blob, kName + "-pieces", nullptr));
        } else {
            r->pushBlob(UploadFile(file), kName, digest, nullptr);
        }

        size_t foreignRequests = 0;
        bool sawPut = false;
        for (const auto& req : proxy_->requests()) {
            if (req["path"] == "/v2/") continue;  // the ping, before auth was set
            bool foreign = req["port"].get<int>() == proxy_->alternatePort();
            // These two carry the blob's bytes or complete the upload, and go to the location the
            // POST returned. All others go to the registry's own address and must keep the header.
            if (req["method"] == "PUT" || req["method"] == "PATCH") {
                sawPut = sawPut || req["method"] == "PUT";
                ++foreignRequests;
                EXPECT_TRUE(foreign);
                EXPECT_FALSE(req["headers"].contains("authorization"));
                if (req["method"] == "PUT") {
                    // The digest has to be added to whatever location was given, also one on
                    // another origin.
                    EXPECT_NE(req["query"].get<std::string>().find("digest=sha256"), std::string::npos);
                }
            } else {
                EXPECT_FALSE(foreign);
                EXPECT_EQ(req["headers"].value("authorization", ""), "Basic c2VjcmV0OnNlY3JldA==");
            }
        }
        // Without this, a push that sent no PUT at all would pass the checks made inside the loop.
        EXPECT_TRUE(sawPut);
        // 150 KiB makes pieces of 64, 64 and 22 KiB: three PATCH requests and the closing PUT. The
        // whole file takes a single PUT.
        EXPECT_EQ(foreignRequests, pieces ? 4u : 1u);
    }
}

TEST_F(BlobFaults, UploadLocationRelativeToTheUploadsPathIsResolvedAgainstIt) {
    // Whole files, and pieces sent as they are written.
    for (bool pieces : {false, true}) {
        SCOPED_TRACE(pieces ? "pieces" : "whole");
        // Different seeds give the two rounds different blobs, so neither finds its content stored
        // by the other.
        auto data = randomBytes(150 * 1024, pieces ? 63 : 62);
        auto digest = OCI::Digest::forBytes(data).value;
        auto file = tmp_ / "relative.bin";
        writeBytes(file, data);
        proxy_->clearRequests();
        auto s = fastSettings();
        s.uploadPieceSize = s.uploadPieceLimit = 64 * 1024;
        auto r = client(s);
        rules(R"([{"method":"POST","path":"/blobs/uploads/","action":{"relative_location":true}}])");
        ScopedCapturedLog log;
        if (pieces) {
            GrowingBlob blob(openForReading(file), file);
            blob.finish(digest, int64_t(data.size()));
            EXPECT_TRUE(r->pushBlob(blob, kName + "-relative", nullptr));
            // The count matches on the full path under the repository, so a location resolved
            // against the wrong base would not be counted. 150 KiB in 64 KiB pieces makes three.
            EXPECT_EQ(count("PATCH", "/v2/" + kName + "-relative/blobs/uploads/"), 3u);
        } else {
            r->pushBlob(UploadFile(file), kName, digest, nullptr);
        }
        // A wrongly resolved location could be hidden by a retry that succeeds; a retry would have
        // left a warning.
        EXPECT_TRUE(log.handler->messages(LogLevel::warning).empty());
        for (const auto& req : proxy_->requests()) {
            if (req["method"] == "POST") {
                // The log records the action applied to each request. This confirms that the rule
                // did take effect and the test did not run with ordinary locations.
                EXPECT_EQ(req["action"].value("relative_location", false), true);
            }
        }
        // Asked past the proxy, so the answer is the registry's own.
        auto direct = makeRegistry(registry_->url());
        direct->authenticate(std::nullopt, true);
        EXPECT_TRUE(direct->blobExists(pieces ? kName + "-relative" : kName, digest));
    }
}

TEST_F(BlobFaults, RegistryRefusingAnUploadBeforeItsBodyIsReadGivesItsOwnAnswer) {
    // The registry answers at once and closes the connection while most of
    // the body is still to go.
    auto file = emptyFile("refused.bin", 64 << 20);
    // This address belongs to the registry itself, so the PUT bypasses the proxy and meets an
    // upload the registry does not know.
    const std::string location = registry_->url() + "/v2/no-such-upload";
    // The proxy answers the POST itself with this made-up location; no upload is opened at the
    // registry.
    rules(R"([{"method":"POST","path":"/blobs/uploads/","action":{"status":202,"headers":{"Location":")" +
          location + R"("}}}])");
    auto e = expectRegistryError(
        [&] { client()->pushBlob(UploadFile(file), kName, "sha256:" + std::string(64, '0'), nullptr); });
    // rfind with position 0 tests for a prefix. The message must come from the registry's answer,
    // not from the write that broke when the connection was closed.
    EXPECT_EQ(e.errorMessage().rfind("Not found: " + location + "?digest=", 0), 0u) << e.errorMessage();
}

// An exception from the progress handler is not a transfer failure. It has to reach the caller
// unchanged, although a refused PUT of a whole file would be repeated once.
TEST_F(BlobFaults, FailingProgressHandlerEndsThePushWithoutARetry) {
    // As the server's handler fails once its client has gone.
    for (bool pieces : {false, true}) {
        SCOPED_TRACE(pieces ? "pieces" : "whole");
        auto data = randomBytes(150 * 1024, pieces ? 65 : 64);
        auto digest = OCI::Digest::forBytes(data).value;
        auto file = tmp_ / "watched.bin";
        writeBytes(file, data);
        proxy_->clearRequests();
        auto s = fastSettings();
        s.uploadPieceSize = s.uploadPieceLimit = 64 * 1024;
        auto r = client(s);
        // Throws at the first count, while the upload is already under way.
        auto progress = std::make_shared<ImageTransportProgress>(
            int64_t(data.size()), [](int64_t, int64_t) { throw std::runtime_error("the client has gone"); });
        ScopedCapturedLog log;
        try {
            if (pieces) {
                GrowingBlob blob(openForReading(file), file);
                blob.finish(digest, int64_t(data.size()));
                r->pushBlob(blob, kName + "-watched", progress);
            } else {
                r->pushBlob(UploadFile(file), kName, digest, progress);
            }
            // ADD_FAILURE throws nothing itself, so the test goes on to the checks after the
            // handler.
            ADD_FAILURE() << "the push went on";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "the client has gone");
        }
        EXPECT_TRUE(log.handler->messages(LogLevel::warning).empty());
        // A retry would have asked for a new upload location.
        EXPECT_EQ(count("POST", "/blobs/uploads/"), 1u);
    }
}

// ---------------------------------------------------------------- compressed chunks

// A blob file written while it is sent, as a disk chunk is while it is cut.
class GrowingUpload : public BlobFaults {
protected:
    // Used both as size and as limit, so a PATCH carries 65536 bytes unless it is the last one.
    static constexpr int64_t kPiece = 64 * 1024;
    RegistrySettings pieceSettings() {
        auto s = fastSettings();
        s.uploadPieceSize = kPiece;
        s.uploadPieceLimit = kPiece;
        return s;
    }
    // Appends the bytes to the blob's file and tells the blob.
    void append(GrowingBlob& blob, const std::vector<uint8_t>& data, size_t from, size_t to) {
        std::ofstream out(blob.url(), std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(data.data() + from), std::streamsize(to - from));
        // Closed before the blob is told: the sender may read these bytes as soon as appended()
        // returns or even earlier, so they must have left the stream's buffer.
        out.close();
        // The blob is told the total written so far, which is the end offset and not the length of
        // this addition.
        blob.appended(int64_t(to));
    }
    // Returns the full log entries in the order of the log, so that a test can check headers and
    // the sequence of ranges and not just a number.
    std::vector<nlohmann::json> requestsOf(const std::string& method) {
        std::vector<nlohmann::json> out;
        for (const auto& r : proxy_->requests()) {
            if (r["method"] == method && r["path"].get<std::string>().find("/blobs/uploads/") != std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }
};

// Runs the sender in a thread while the test plays the writer. Pieces go out as soon as they are
// complete, but the PUT has to wait for finish(), since the digest of the whole blob is not known
// before.
TEST_F(GrowingUpload, PiecesLeaveAsTheyAreWrittenAndThePutFollowsTheDigest) {
    auto data = randomBytes(200 * 1024, 41);
    const auto digest = OCI::Digest::forBytes(data).value;
    const auto blobFile = emptyFile("growing.bin");
    GrowingBlob blob(openForReading(blobFile), blobFile);
    auto progress = std::make_shared<ImageTransportProgress>(int64_t(data.size()), nullptr);
    auto r = client(pieceSettings());

    // An exception leaving a thread's function would end the program, so it is carried over and
    // thrown again after join().
    std::exception_ptr failure;
    bool uploaded = false;
    std::thread sender([&] {
        try {
            uploaded = r->pushBlob(blob, kName, progress);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // The first piece goes up while the rest is not even written.
    append(blob, data, 0, size_t(kPiece) + 100);
    // 65636 bytes are written: one full piece goes out, and the remaining 100 bytes wait for more.
    EXPECT_TRUE(eventually([&] { return requestsOf("PATCH").size() == 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(requestsOf("PUT").empty());
    append(blob, data, size_t(kPiece) + 100, data.size());
    blob.finish(digest, int64_t(data.size()));
    sender.join();
    // Rethrown before the other checks, so a failed push is reported by its own error and not by
    // the missing requests that follow from it.
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(uploaded);

    std::vector<std::string> ranges;
    for (const auto& patch : requestsOf("PATCH")) ranges.push_back(patch["headers"]["content-range"]);
    // 200 KiB is 204800 bytes. Three pieces of 65536 reach 196608, and the last holds the
    // remaining 8192. Both ends of a range are inclusive, hence 204799.
    EXPECT_EQ(ranges, (std::vector<std::string>{"0-65535", "65536-131071", "131072-196607", "196608-204799"}));
    auto puts = requestsOf("PUT");
    ASSERT_EQ(puts.size(), 1u);
    // substr(7) drops "sha256:", whose colon is percent-encoded in the query and may have either
    // letter case. The item must come last, after any the registry put into the location itself.
    const std::regex digestItem("(^|&)digest=sha256%3[aA]" + digest.substr(7) + "$");
    EXPECT_TRUE(std::regex_search(puts[0]["query"].get<std::string>(), digestItem)) << puts[0]["query"];
    // The bytes went up with the PATCH requests; the PUT only completes the upload.
    EXPECT_EQ(puts[0]["headers"]["content-length"], "0");
    EXPECT_EQ(progress->progress(), int64_t(data.size()));
    auto direct = makeRegistry(registry_->url());
    direct->authenticate(std::nullopt, true);
    // Reading the blob back shows that the pieces were put together in the right order, which the
    // ranges alone do not prove.
    EXPECT_EQ(direct->pullBlob(kName, digest, OCI::MediaType::diskLayer), data);
}

// When the writer is ahead of the sender, a piece grows beyond its normal size up to the limit,
// which saves requests.
TEST_F(GrowingUpload, PieceTakesWhatIsWrittenUpToTheLimit) {
    auto data = randomBytes(300 * 1024, 44);
    const auto blobFile = emptyFile("ahead.bin");
    GrowingBlob blob(openForReading(blobFile), blobFile);
    append(blob, data, 0, data.size());
    auto s = pieceSettings();
    // Pieces may now be from 64 KiB up to 128 KiB, except for the last.
    s.uploadPieceLimit = 2 * kPiece;
    auto r = client(s);
    std::thread sender([&] { r->pushBlob(blob, kName, nullptr); });
    // Two full pieces; the 44 KiB after them wait, being less than a piece.
    EXPECT_TRUE(eventually([&] { return requestsOf("PATCH").size() == 2; }, std::chrono::seconds(20)));
    // Finishing releases the rest, since no more bytes can come to fill a piece.
    blob.finish(OCI::Digest::forBytes(data).value, int64_t(data.size()));
    sender.join();
    std::vector<std::string> ranges;
    for (const auto& patch : requestsOf("PATCH")) ranges.push_back(patch["headers"]["content-range"]);
    // 300 KiB is 307200 bytes: two pieces of 131072 reach 262144, and the final one carries 45056,
    // the 44 KiB that waited.
    EXPECT_EQ(ranges, (std::vector<std::string>{"0-131071", "131072-262143", "262144-307199"}));
    EXPECT_EQ(requestsOf("PUT").size(), 1u);
}

// Two ways for a push to end without storing anything: the digest turns out to be present already,
// or the writer gives up. Both return false rather than throw, and both leave an opened upload to
// be dropped.
TEST_F(GrowingUpload, BlobThatEndsWithoutAnUploadGetsNoPut) {
    auto present = randomBytes(100 * 1024, 42);
    storedBlob(present);
    auto fresh = randomBytes(100 * 1024, 43);
    struct Case {
        const char* what;
        // A reference to one of the vectors above, which live until the test ends.
        const std::vector<uint8_t>& data;
        bool finish;  // else abandoned after the first piece
    };
    const Case cases[] = {{"already in the registry", present, true}, {"abandoned by its writer", fresh, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proxy_->clearRequests();
        const auto blobFile = emptyFile("ending.bin");
        GrowingBlob blob(openForReading(blobFile), blobFile);
        auto progress = std::make_shared<ImageTransportProgress>(int64_t(c.data.size()), nullptr);
        append(blob, c.data, 0, size_t(kPiece));
        // Here the digest is known before the push starts. In the other case the blob holds one
        // full piece and has no digest.
        if (c.finish) {
            append(blob, c.data, size_t(kPiece), c.data.size());
            blob.finish(OCI::Digest::forBytes(c.data).value, int64_t(c.data.size()));
        }
        auto r = client(pieceSettings());
        std::thread writer([&] {
            // The finished blob needs no writer, so its thread ends at once.
            if (c.finish) return;
            // The first piece is out before the writer gives up.
            eventually([&] { return !requestsOf("PATCH").empty(); }, std::chrono::seconds(20));
            blob.abandon();
        });
        EXPECT_FALSE(r->pushBlob(blob, kName, progress));
        // Joined before the log and the progress are looked at and before the blob goes out of
        // scope, as the thread uses it.
        writer.join();
        // Known to be there once its digest is: no byte of it goes up.
        EXPECT_EQ(requestsOf("PATCH").size(), c.finish ? 0u : 1u);
        EXPECT_TRUE(requestsOf("PUT").empty());
        // The registry is told to drop the unfinished upload.
        EXPECT_EQ(requestsOf("DELETE").size(), 1u);
        // A blob that is already stored counts in full, 102400 bytes, so the total can still be
        // reached. The abandoned one keeps the 65536 bytes that were really sent.
        EXPECT_EQ(progress->progress(), c.finish ? int64_t(c.data.size()) : kPiece);
    }

    // Cancelled while waiting for bytes: the wait ends at once.
    const auto stuckFile = emptyFile("stuck.bin");
    GrowingBlob stuck(openForReading(stuckFile), stuckFile);
    auto token = std::make_shared<CancellationToken>();
    std::thread canceller([&] {
        // A POST in the log shows that the upload was opened. Nothing is ever appended to this
        // blob, so the sender can then do nothing but wait.
        eventually([&] { return !requestsOf("POST").empty(); }, std::chrono::seconds(20));
        token->cancel();
    });
    EXPECT_THROW(client(pieceSettings())->pushBlob(stuck, kName, nullptr, token), CancellationError);
    canceller.join();
}

// Pulls of compressed chunks, judged by two things: the bytes the file reads back and the disk
// space it takes up. The second shows whether zeros were skipped or written.
class CompressedPull : public BlobFaults {
protected:
    static std::vector<uint8_t> diskContent() {
        // Holes, data, a hole, a tail that is not a multiple of 64 KiB.
        std::vector<uint8_t> d(3 * 1024 * 1024 + 1000, 0);
        auto noise = randomBytes(100 * 1024, 71);
        // Starting 10 bytes past 1 MiB, the noise is aligned to no block. Its 100 KiB touch two 64
        // KiB blocks, which begin and end with zeros that belong to the data.
        std::copy(noise.begin(), noise.end(), d.begin() + 1024 * 1024 + 10);
        for (size_t i = d.size() - 1000; i < d.size(); ++i) d[i] = uint8_t(i);
        return d;
    }
    // st_blocks counts units of 512 bytes whatever the file system's block size, so the product is
    // the space really in use, not the file's length.
    static uint64_t allocatedBytes(const std::filesystem::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return uint64_t(st.st_blocks) * 512;
    }
};

TEST_F(CompressedPull, ChunkIsDecompressedIntoPlaceLeavingHoles) {
    auto plain = diskContent();
    auto chunk = platform::LZ4StreamEncoder::encode(plain);
    auto d = storedBlob(chunk);
    // A chunk is one part of a disk, so it is placed 4 MiB into the file; another 4096 bytes
    // follow its range.
    const uint64_t offset = 4 * 1024 * 1024;
    auto dest = emptyFile("disk.img", off_t(offset + plain.size() + 4096));

    auto progress = std::make_shared<ImageTransportProgress>(d.size, nullptr);
    RegistryPullOptions options;
    // The size of the blob as transferred; decodedSize is the length of the range it has to fill.
    options.size = d.size;
    options.decodedSize = plain.size();
    auto r = client();
    r->pullBlob(kName, d.digest, dest, offset, progress, OCI::DiskFormat::compressed, options);
    auto out = readBytes(dest);
    ASSERT_EQ(out.size(), offset + plain.size() + 4096);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin() + std::ptrdiff_t(offset)));
    // Progress counts the compressed bytes received, so it ends at the blob's size and not at that
    // of the content.
    EXPECT_EQ(progress->progress(), d.size);
    // Only the pieces with data were written.
    EXPECT_LT(allocatedBytes(dest), 512u * 1024);

    // Pulled again over the same range, the first attempt cut off mid-way
    // (a retried or resumed pull): the same bytes.
    rules(R"([{"method":"GET","path":"/blobs/","times":1,"action":{"drop_after":30000}}])");
    r->pullBlob(kName, d.digest, dest, offset, progress, OCI::DiskFormat::compressed, options);
    // The whole file is compared, so bytes before or after the range that changed would be noticed
    // too.
    EXPECT_EQ(readBytes(dest), out);
    EXPECT_EQ(sleeps_.seconds().size(), 1u);
    proxy_->clearRules();

    // A chunk of zeros writes nothing at all.
    std::vector<uint8_t> zeros(1024 * 1024, 0);
    auto z = storedBlob(platform::LZ4StreamEncoder::encode(zeros));
    auto holes = emptyFile("zeros.img", off_t(zeros.size()));
    // No options are given: a chunk can be pulled without its sizes being stated.
    r->pullBlob(kName, z.digest, holes, 0, progress, OCI::DiskFormat::compressed);
    EXPECT_EQ(allocatedBytes(holes), 0u);
    // Skipping the zeros must not shorten the file either.
    EXPECT_EQ(std::filesystem::file_size(holes), zeros.size());
}

// Where the file system cannot punch holes, zeros are skipped only in a
// range known to read as zeros, and only on the first attempt: a retry, or
// a range an earlier pull may have written, gets its zeros written.
TEST_F(CompressedPull, WhereHolesCannotBePunchedOnlyARangeKnownToReadAsZerosSkipsItsZeros) {
    // The switch outlives this test, so the guard below puts it back on every way out of the
    // function, also when an exception ends it.
    setPunchHoleRefusedForTesting(true);
    struct Restore {
        ~Restore() { setPunchHoleRefusedForTesting(false); }
    } restore;
    auto plain = diskContent();
    auto d = storedBlob(platform::LZ4StreamEncoder::encode(plain));
    // The cases differ in what is known of the range beforehand and in whether the first attempt
    // succeeds; sparse is the outcome expected.
    struct Case {
        const char* what;
        bool knownZeros;
        bool leftovers;   // the range holds an earlier attempt's bytes
        bool firstCutOff;
        bool sparse;
    };
    const Case cases[] = {
        {"a range the pull created", true, false, false, true},
        {"a range an earlier pull may have written", false, true, false, false},
        {"a retry after a cut-off first attempt", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pointer difference is the case's index, which gives each case a file of its own with
        // no blocks left from the one before.
        auto dest = emptyFile(std::string("nopunch-") + std::to_string(&c - cases) + ".img", off_t(plain.size()));
        if (c.leftovers) {
            // Any zeros wrongly skipped would show as 0xA5 when the file is read back.
            std::vector<uint8_t> junk(plain.size(), 0xA5);
            writeBytes(dest, junk);
        }
        if (c.firstCutOff) rules(R"([{"method":"GET","path":"/blobs/","times":1,"action":{"drop_after":30000}}])");
        RegistryPullOptions options;
        options.size = d.size;
        options.decodedSize = plain.size();
        // This is a promise by the caller. If it were given for a range with old bytes in it,
        // skipped zeros would leave those bytes in place.
        options.rangeReadsAsZeros = c.knownZeros;
        client()->pullBlob(kName, d.digest, dest, 0, nullptr, OCI::DiskFormat::compressed, options);
        proxy_->clearRules();
        EXPECT_EQ(readBytes(dest), plain);
        if (c.sparse) {
            // Skipped zeros leave blocks for the noise and the tail alone, far below the content's
            // 3 MiB.
            EXPECT_LT(allocatedBytes(dest), 512u * 1024);
        } else {
            // With the zeros written, nearly the whole length is allocated; 4096 bytes are allowed
            // for the last, partly filled block.
            EXPECT_GE(allocatedBytes(dest), plain.size() - 4096);
        }
    }
}

TEST_F(CompressedPull, NeighbouringChunksAtUnalignedOffsetsKeepEachOthersBytes) {
    // Two chunks pulled side by side whose common edge and the disk's end
    // fall inside blocks: each writes its own bytes of those blocks only.
    auto first = randomBytes(5 * 1024 * 1024 + 1234, 61);
    auto second = randomBytes(3 * 1024 * 1024 + 999, 62);
    // This range starts and ends inside file blocks as well, because the second chunk itself
    // begins at an unaligned offset.
    std::fill(second.begin() + 1024 * 1024, second.begin() + 2 * 1024 * 1024, 0);  // a hole between
    auto a = storedBlob(platform::LZ4StreamEncoder::encode(first));
    auto b = storedBlob(platform::LZ4StreamEncoder::encode(second));
    // With blocks of 4096 bytes, the common edge at 5244114 lies 1234 bytes into a block, and the
    // disk's end at 8390841 lies 2233 bytes into one.
    auto dest = emptyFile("disk.img", off_t(first.size() + second.size()));
    auto r = client();
    auto pull = [&](const OCI::Descriptor& blob, uint64_t offset, size_t size) {
        RegistryPullOptions options;
        options.size = blob.size;
        options.decodedSize = size;
        r->pullBlob(kName, blob.digest, dest, offset, nullptr, OCI::DiskFormat::compressed, options);
    };
    // The two pulls overlap differently each time, and from the second round on they write over
    // existing data, so a block written back whole could undo the neighbour's bytes.
    for (int round = 0; round < 3; ++round) {
        std::thread other([&] { pull(b, first.size(), second.size()); });
        pull(a, 0, first.size());
        other.join();
        auto out = readBytes(dest);
        ASSERT_EQ(out.size(), first.size() + second.size());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
        EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + std::ptrdiff_t(first.size())));
    }
    // The 1 MiB of zeros must still be a hole after three rounds. 64 KiB are allowed for the
    // blocks at its edges, which also hold data, and for the file system.
    EXPECT_LT(allocatedBytes(dest), first.size() + second.size() - 1024 * 1024 + 64 * 1024);
}

TEST_F(CompressedPull, BadChunksFail) {
    auto plain = randomBytes(200 * 1024, 81);
    auto good = platform::LZ4StreamEncoder::encode(plain);
    // Past its range in a run of whole blocks of zeros, which the decoder
    // knows without decoding.
    auto zerosAfter = randomBytes(192 * 1024, 82);
    // 192 KiB of noise and 1 MiB of zeros make 1245184 bytes, so a range one byte shorter ends
    // within the zeros.
    zerosAfter.resize(zerosAfter.size() + 1024 * 1024, 0);
    auto endsInZeros = platform::LZ4StreamEncoder::encode(zerosAfter);
    auto truncated = std::vector<uint8_t>(good.begin(), good.end() - 4);  // no end marker
    auto s = fastSettings();
    // One attempt for each case, so what is thrown is the first failure.
    s.downloadRetries = 0;
    auto r = client(s);

    struct Case {
        std::string what;
        std::vector<uint8_t> blob;
        // Without a value the length is not checked, which leaves the stream's own format as the
        // reason to fail.
        std::optional<uint64_t> decodedSize;
        bool streamError;  // else a size mismatch
    };
    // The content is 204800 bytes long, so the ranges of 204799 and 204801 miss it by one byte on
    // either side.
    const std::vector<Case> cases = {
        {"no end marker", truncated, std::nullopt, true},
        {"longer than its extent", good, plain.size() - 1, false},
        {"shorter than its extent", good, plain.size() + 1, false},
        {"longer than its extent by zeros", endsInZeros, zerosAfter.size() - 1, false},
        {"not an LZ4 stream", plain, std::nullopt, true},
    };
    // Looked up by the name of the case, and needed just for the size mismatches. A chunk that is
    // too short is reported with both lengths, one that is too long with the length of its range.
    const std::map<std::string, std::string> says = {
        {"longer than its extent", "Blob does not fit its range: it decompresses to more than the " +
                                       std::to_string(plain.size() - 1) + " bytes of its range"},
        {"shorter than its extent", "Blob does not fit its range: it decompresses to " + std::to_string(plain.size()) +
                                        " bytes, not the " + std::to_string(plain.size() + 1) + " bytes of its range"},
        {"longer than its extent by zeros", "Blob does not fit its range: it decompresses to more than the " +
                                                std::to_string(zerosAfter.size() - 1) + " bytes of its range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = storedBlob(c.blob);
        RegistryPullOptions options;
        options.decodedSize = c.decodedSize;
        // One byte larger than the longest content here, so the limit that is hit is the stated
        // range and not the end of the file.
        auto dest = emptyFile("bad.img", off_t(zerosAfter.size() + 1));
        auto pull = [&] { r->pullBlob(kName, d.digest, dest, 0, nullptr, OCI::DiskFormat::compressed, options); };
        if (c.streamError) {
            EXPECT_THROW(pull(), platform::LZ4StreamError);
        } else {
            // The blob is the one named: its range is wrong.
            auto error = expectRegistryError(pull);
            // The kind lets a caller tell a blob that is intact but given the wrong range from one
            // that was damaged.
            EXPECT_EQ(error.kind(), RegistryError::Kind::rangeMismatch);
            EXPECT_EQ(error.errorMessage(), says.at(c.what));
        }
    }
}

TEST_F(CompressedPull, FailedWriteEndsTheTransferWithItsOwnError) {
    // Enough data to fill every queue between receiving and writing: the
    // writer's failure must stop the stages before it, not leave them
    // waiting, and be the error reported.
    auto plain = randomBytes(24 * 1024 * 1024, 91);
    // Every second byte is non-zero, so no block can be skipped as a hole and all of the content
    // has to be written.
    for (size_t i = 0; i < plain.size(); i += 2) plain[i] = 0x41;
    auto d = storedBlob(platform::LZ4StreamEncoder::encode(plain));
    // A full disk stays full: no retry, however many are allowed.
    auto r = client();
    // Both ways of writing are covered: decompressed into place, and stored as received.
    for (auto format : {OCI::DiskFormat::compressed, OCI::DiskFormat::archived}) {
        proxy_->clearRequests();
        try {
            // Linux fails each write to this device with "no space left on device", so the error
            // comes from the writing end while data is still arriving.
            r->pullBlob(kName, d.digest, "/dev/full", 0, nullptr, format);
            ADD_FAILURE() << "a write to a full device succeeded";
        } catch (const std::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_space_on_device);
            EXPECT_NE(std::string(e.what()).find("cannot write blob"), std::string::npos) << e.what();
        }
        // A retry would have sent a second GET, and the default settings do allow retries.
        EXPECT_EQ(count("GET", "/blobs/"), 1u);
    }
    EXPECT_TRUE(sleeps_.seconds().empty());
}

}  // namespace
}  // namespace tesk::test
