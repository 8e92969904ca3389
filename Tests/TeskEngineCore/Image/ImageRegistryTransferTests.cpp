// Push and pull of stored images against a real registry on loopback, with
// the chunk size shrunk so a small disk makes several chunks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "ImageStoreFixture.hpp"
#include "Support/CapturedLog.hpp"
#include "Support/EngineLayout.hpp"
#include "Support/RegistryHarness.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Image/DiskIterator.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineCore/Image/PullSpaceStrategy.hpp"
#include "TeskEngineCore/Image/StoreDirectories.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1ull << 20;

std::shared_ptr<Registry> openRegistry(const std::string& url) {
    RegistrySettings settings;
    settings.requestTimeout = std::chrono::seconds(20);
    settings.pingTimeout = std::chrono::seconds(10);
    settings.transferIdleTimeout = std::chrono::seconds(20);
    // Several pieces to a chunk when one is sent while it is cut.
    settings.uploadPieceSize = 64 * 1024;
    settings.uploadPieceLimit = 64 * 1024;
    auto registry = std::make_shared<Registry>(url, URLSession::shared(), "v2", settings);
    registry->authenticate(std::nullopt, true);
    return registry;
}

void writeAt(const fs::path& path, uint64_t offset, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string randomText(size_t size, uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(engine());
    return out;
}

std::string proseText(size_t size) {
    static const std::string words = "the quick brown fox jumps over the lazy dog while machines hum along ";
    std::string out;
    while (out.size() < size) out += words;
    out.resize(size);
    return out;
}

// The bundle's disk made anew, a hole of the size.
fs::path emptyDisk(const fs::path& bundleDir, uint64_t size) {
    fs::path disk = bundleDir / "disk.img";
    fs::remove(disk);
    std::ofstream(disk).close();
    fs::resize_file(disk, size);
    return disk;
}

// The disk's allocated size goes into the manifest: settled by a write-back
// now, or what the file system allocates at its own write-back can give a
// later push of the same disk another manifest.
void settleAllocation(const fs::path& disk) {
    const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

// A 24 MiB sparse disk: incompressible and compressible pieces between holes.
void makeDisk(const fs::path& bundleDir, uint64_t seed) {
    const fs::path disk = emptyDisk(bundleDir, 24 * MiB);
    writeAt(disk, 0, randomText(1536 * 1024, seed));
    writeAt(disk, 4 * MiB, proseText(2 * MiB));
    writeAt(disk, 13 * MiB + 12345, randomText(700 * 1024, seed + 1));
    writeAt(disk, 24 * MiB - 4096, "last block");
}

// A disk of three chunks at the tests' chunk size: two of random bytes, the
// last holding the rest. A push with a free upload task for each chunk needs
// no more room than any other push (the check counts the tasks).
constexpr int threeChunks = 3;
void makeThreeChunkDisk(const fs::path& bundleDir, uint64_t seed) {
    const fs::path disk = emptyDisk(bundleDir, 2 * MiB);
    writeAt(disk, 0, randomText(640 * 1024, seed));
    writeAt(disk, 2 * MiB - 4096, "last block");
    settleAllocation(disk);
}

std::vector<nlohmann::json> blobRequests(const FaultProxy& proxy, const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const auto& r : proxy.requests()) {
        if (r["method"] == method && r["path"].get<std::string>().find("/blobs/") != std::string::npos) out.push_back(r);
    }
    return out;
}

bool sameFile(const fs::path& a, const fs::path& b) { return readFile(a) == readFile(b); }

struct ProgressLog {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> calls;
    ImageBundle::ProgressHandler handler() {
        return [this](int64_t done, int64_t total) {
            std::lock_guard lock(mutex);
            calls.emplace_back(done, total);
        };
    }
};

class ImageRegistryTransferTest : public ImageStoreTest {
protected:
    void SetUp() override {
        ImageStoreTest::SetUp();
        DiskIterator::setDefaultSettings({256 * 1024, 64 * 1024});
        proxy = std::make_unique<FaultProxy>(harness.hostPort());
        registry = openRegistry(proxy->url());
        source = imageDir() / "source";
        makeBundle(source, "src");
        makeDisk(source, 7);
        settleAllocation(source / "disk.img");
    }
    void TearDown() override {
        DiskIterator::setDefaultSettings({});
        ImageStoreTest::TearDown();
    }

    // name:reference at the test registry.
    ImageNameComponents remote(const std::string& name, const std::string& reference) const {
        return ImageNameComponents(harness.hostPort() + "/" + name + ":" + reference);
    }

    std::string push(const std::string& reference, int concurrency = 3, const std::string& name = "tests/img") {
        return store().push(store().bundle(source), *registry, remote(name, reference), OCI::DiskFormat::compressed,
                            {concurrency, false, nullptr});
    }

    // Pulls name:reference into the store, as the engine server does.
    ImageBundle pull(Registry& from, const std::string& name, const std::string& reference, int concurrency,
                     ImageBundle::ProgressHandler progress) {
        return store().pull(from, remote(name, reference), {concurrency, false, std::move(progress)});
    }

    // Pulls name:v1 into the store and compares the disk with the source's.
    void expectDiskComesBack(const std::string& name, const std::string& digest) {
        pull(*registry, name, "v1", 3, nullptr);
        fs::path content = imageDir() / harness.hostPort() / name / digest;
        EXPECT_TRUE(sameFile(source / "disk.img", content / "disk.img"));
        EXPECT_LT(getAllocatedSize(content / "disk.img"), 6 * MiB);
    }

    RegistryHarness harness;
    std::unique_ptr<FaultProxy> proxy;
    std::shared_ptr<Registry> registry;
    fs::path source;
};

TEST_F(ImageRegistryTransferTest, PushedDiskComesBackByteIdenticalAndSparse) {
    ProgressLog pushProgress;
    std::string digest = store().push(store().bundle(source), *registry, remote("tests/img", "v1"),
                                      OCI::DiskFormat::compressed, {2, false, pushProgress.handler()});

    auto [manifest, manifestDigest] = registry->pullManifest("tests/img", "v1");
    EXPECT_EQ(manifestDigest, digest);
    ASSERT_GE(manifest.layers.size(), 5u);  // several chunks, aux, metadata
    int64_t expectedOffset = 0, compressed = 0;
    size_t chunks = 0;
    for (const auto& layer : manifest.layers) {
        if (layer.mediaType != OCI::MediaType::diskLayer) continue;
        ++chunks;
        ASSERT_TRUE(layer.annotations);
        int64_t offset = std::stoll(layer.annotations->at(ImageAnnotation::diskLayerOffset));
        EXPECT_GE(offset, expectedOffset);
        if (chunks == 1) {
            EXPECT_EQ(offset, 0);
        }
        expectedOffset = offset + 1;
        compressed += layer.size;
    }
    EXPECT_GE(chunks, 3u);
    EXPECT_EQ(manifest.layers[chunks].mediaType, OCI::MediaType::diskAux);
    EXPECT_EQ(manifest.layers[chunks + 1].mediaType, OCI::MediaType::metadataJSON);
    EXPECT_EQ(manifest.annotations.at(ImageAnnotation::diskSizeFull), std::to_string(24 * MiB));
    EXPECT_EQ(manifest.annotations.at(ImageAnnotation::diskSizeCompressed), std::to_string(compressed));
    EXPECT_EQ(manifest.annotations.at(ImageAnnotation::diskSizeUsage),
              std::to_string(getAllocatedSize(source / "disk.img")));
    // The push leaves no chunk files behind, and its progress ends at its total.
    EXPECT_FALSE(fs::exists(source / ".cache"));
    ASSERT_FALSE(pushProgress.calls.empty());
    EXPECT_EQ(pushProgress.calls.back().first, pushProgress.calls.back().second);

    ProgressLog pullProgress;
    ImageBundle pulled = pull(*registry, "tests/img", "v1", 3, pullProgress.handler());
    fs::path content = imageDir() / harness.hostPort() / "tests/img" / digest;
    EXPECT_EQ(pulled.baseURL, content);
    for (const char* file : {"config.json", "disk.img", "disk-aux.img", "metadata.json"}) {
        EXPECT_TRUE(sameFile(source / file, content / file)) << file;
    }
    // About 4.2 MiB of data in 24 MiB: the holes stay holes.
    EXPECT_LT(getAllocatedSize(content / "disk.img"), 6 * MiB);
    fs::path tag = imageDir() / harness.hostPort() / "tests/img/v1";
    EXPECT_TRUE(fs::read_symlink(tag).is_absolute());
    EXPECT_EQ(fs::read_symlink(tag), content);
    EXPECT_FALSE(fs::exists(tmpDir() / harness.hostPort() / "tests/img" / digest));
    ASSERT_FALSE(pullProgress.calls.empty());
    for (const auto& [done, total] : pullProgress.calls) {
        EXPECT_LE(done, total);
        EXPECT_EQ(total, compressed);
    }
    EXPECT_EQ(pullProgress.calls.back(), std::make_pair(compressed, compressed));

    auto listed = store().list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].image, harness.hostPort() + "/tests/img");
    EXPECT_EQ(listed[0].imageID, digest);
}

TEST_F(ImageRegistryTransferTest, PullRefusesDiskLayersThatDoNotTileTheDisk) {
    push("v1");
    const OCI::Manifest good = registry->pullManifest("tests/img", "v1").first;
    std::vector<size_t> disk;
    for (size_t i = 0; i < good.layers.size(); ++i) {
        if (good.layers[i].mediaType == OCI::MediaType::diskLayer) disk.push_back(i);
    }
    ASSERT_GE(disk.size(), 3u);
    auto offsetOf = [&](size_t k) { return std::stoull(good.layers[disk[k]].annotations->at(ImageAnnotation::diskLayerOffset)); };
    auto withOffset = [&](OCI::Manifest m, size_t k, uint64_t offset) {
        (*m.layers[disk[k]].annotations)[ImageAnnotation::diskLayerOffset] = std::to_string(offset);
        return m;
    };
    auto withFull = [&](OCI::Manifest m, uint64_t full) {
        m.annotations[ImageAnnotation::diskSizeFull] = std::to_string(full);
        return m;
    };
    const uint64_t full = 24 * MiB, last = offsetOf(disk.size() - 1);
    struct Case {
        const char* tag;
        OCI::Manifest manifest;
        std::string message;
    };
    const Case cases[] = {
        {"start", withOffset(good, 0, 4096), "Invalid disk layers in manifest: the first offset is not 0"},
        {"overlap", withOffset(good, 2, offsetOf(1)),
         "Invalid disk layers in manifest: offset " + std::to_string(offsetOf(1)) + " does not increase"},
        {"past", withOffset(good, disk.size() - 1, full),
         "Invalid disk layers in manifest: offset " + std::to_string(full) + " is past the disk size"},
        {"longer", withFull(good, last + 1),
         "Invalid disk layers in manifest: the layer " + good.layers[disk.back()].digest + " at offset " +
             std::to_string(last) + " decompresses to more than the 1 bytes of its range"},
        {"shorter", withFull(good, full + 4096),
         "Invalid disk layers in manifest: the layer " + good.layers[disk.back()].digest + " at offset " +
             std::to_string(last) + " decompresses to " + std::to_string(full - last) + " bytes, not the " +
             std::to_string(full + 4096 - last) + " bytes of its range"},
    };
    // A wrong layout is no transient fault: not one retry.
    int backOffs = 0;
    RegistrySettings settings;
    settings.sleep = [&](std::chrono::nanoseconds, const std::shared_ptr<const CancellationToken>&) {
        ++backOffs;
        return true;
    };
    auto direct = std::make_shared<Registry>(harness.url(), URLSession::shared(), "v2", settings);
    direct->authenticate(std::nullopt, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string digest = registry->pushManifest(c.manifest, "tests/img", c.tag);
        try {
            pull(*direct, "tests/img", c.tag, 1, nullptr);
            ADD_FAILURE() << "the pull succeeded";
        } catch (const TeskEngineError& error) {
            EXPECT_EQ(error.errorMessage(), c.message);
        }
        // No chunk at a range it does not fill is taken as done.
        fs::path staging = tmpDir() / harness.hostPort() / "tests/img";
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(staging, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(good.layers[disk.back()].digest, 0) == 0) ADD_FAILURE() << "marker of the bad chunk: " << entry.path();
        }
        // A manifest that can never make its image leaves no staging: its
        // name is free at once, what was set aside goes behind the call.
        EXPECT_FALSE(fs::exists(staging / digest)) << "the staging's name is still taken";
        auto stagingsLeft = [&] {
            std::vector<fs::path> left;
            std::error_code walk;
            for (const auto& entry : fs::recursive_directory_iterator(staging, walk)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("sha256:", 0) == 0 && entry.is_directory(walk)) left.push_back(entry.path());
            }
            return left;
        };
        EXPECT_TRUE(eventually([&] { return stagingsLeft().empty(); }, std::chrono::seconds(20)))
            << "staging left: " << testing::PrintToString(stagingsLeft());
        // Nor the repository directories it made on the way.
        EXPECT_FALSE(fs::exists(imageDir() / harness.hostPort())) << "a failed pull left its directories";
        fs::remove_all(staging, ec);
        fs::remove_all(imageDir() / harness.hostPort(), ec);
    }
    EXPECT_EQ(backOffs, 0);
}

TEST_F(ImageRegistryTransferTest, RepeatedPushesAndPullsMoveNothingTwice) {
    std::string first = push("v1");
    proxy->clearRequests();
    // The same disk cuts into the same chunks: nothing new goes up.
    EXPECT_EQ(push("v1"), first);
    EXPECT_TRUE(blobRequests(*proxy, "PUT").empty());
    EXPECT_TRUE(blobRequests(*proxy, "PATCH").empty());

    pull(*registry, "tests/img", "v1", 2, nullptr);

    // Again: up to date, and the handler is never called.
    ProgressLog again;
    try {
        pull(*registry, "tests/img", "v1", 2, again.handler());
        FAIL();
    } catch (const ImageBundleError& error) {
        EXPECT_EQ(error.errorMessage(), "Image already up to date");
    }
    EXPECT_TRUE(again.calls.empty());

    // The same digest under a new tag: only a link, no blob downloaded.
    EXPECT_EQ(push("v2"), first);
    proxy->clearRequests();
    ProgressLog secondTag;
    pull(*registry, "tests/img", "v2", 2, secondTag.handler());
    EXPECT_TRUE(blobRequests(*proxy, "GET").empty());
    EXPECT_TRUE(secondTag.calls.empty());
    EXPECT_EQ(fs::read_symlink(imageDir() / harness.hostPort() / "tests/img/v2"),
              imageDir() / harness.hostPort() / "tests/img" / first);
}

// Whom a store serves is the store's to say, not the thread's: a root store
// made for a machine user hands that user the disk it pulls and trusts no
// unvouched content, also when the pull runs as the process itself.
TEST_F(ImageRegistryTransferTest, AStoreServingAMachineUserDecidesAsItWhateverTheThreadWorksAs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto nobody = FileSystemIdentity::ofUser("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const std::string digest = push("v1");
    const ImageStore served({.image = imageDir(), .tmp = tmpDir(), .data = dataDir()}, "nobody");
    const fs::path content = imageDir() / harness.hostPort() / "tests/img" / digest;
    ActingAsProcess own;

    served.pull(*registry, remote("tests/img", "v1"), {2, false, nullptr});
    struct stat st {};
    ASSERT_EQ(::stat((content / "disk.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->uid) << "the disk stayed the process's";

    // Content at the digest without the process's word for it, as the
    // machine user could have made it: fetched again, not taken as it is.
    (void)::removexattr(content.c_str(), "trusted.tesk-engine.content");
    writeText(content / "disk.img", "planted");
    served.pull(*registry, remote("tests/img", "v1"), {2, false, nullptr});
    EXPECT_TRUE(sameFile(source / "disk.img", content / "disk.img"));
}

TEST_F(ImageRegistryTransferTest, TagMovedToAnotherDigestIsPulledAgain) {
    std::string first = push("v1");
    pull(*registry, "tests/img", "v1", 2, nullptr);

    makeDisk(source, 99);
    std::string second = push("v1");
    ASSERT_NE(second, first);
    ImageBundle pulled = pull(*registry, "tests/img", "v1", 2, nullptr);
    fs::path repo = imageDir() / harness.hostPort() / "tests/img";
    EXPECT_EQ(fs::read_symlink(repo / "v1"), repo / second);
    EXPECT_TRUE(sameFile(source / "disk.img", repo / second / "disk.img"));

    // The tag left on the old content while the new one is complete: the
    // pull moves it without a download.
    fs::remove(repo / "v1");
    fs::create_directory_symlink(repo / first, repo / "v1");
    proxy->clearRequests();
    pull(*registry, "tests/img", "v1", 2, nullptr);
    EXPECT_EQ(fs::read_symlink(repo / "v1"), repo / second);
    EXPECT_TRUE(blobRequests(*proxy, "GET").empty());
    EXPECT_TRUE(fs::exists(repo / first / "disk.img"));
}

TEST_F(ImageRegistryTransferTest, UnsupportedManifestFailsBeforeTouchingTheStore) {
    push("v1");
    auto [manifest, digest] = registry->pullManifest("tests/img", "v1");
    const std::pair<const char*, std::function<void(OCI::Manifest&)>> cases[] = {
        {"manifest type as config", [](OCI::Manifest& m) { m.config.mediaType = OCI::MediaType::manifest; }},
        {"layer type as config", [](OCI::Manifest& m) { m.config.mediaType = OCI::MediaType::diskLayer; }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        OCI::Manifest foreign = manifest;
        change(foreign);
        registry->pushManifest(foreign, "tests/img", "foreign");
        try {
            pull(*registry, "tests/img", "foreign", 2, nullptr);
            FAIL();
        } catch (const OCIError& error) {
            EXPECT_EQ(error.kind(), OCIError::Kind::configTypeNotSupported);
        }
        EXPECT_FALSE(fs::exists(imageDir() / harness.hostPort()));
        EXPECT_FALSE(fs::exists(tmpDir() / harness.hostPort()));
    }
}

TEST_F(ImageRegistryTransferTest, EmptyDiskTravelsWithoutDiskLayers) {
    fs::resize_file(source / "disk.img", 0);
    std::string digest = push("empty");
    auto [manifest, manifestDigest] = registry->pullManifest("tests/img", "empty");
    ASSERT_EQ(manifest.layers.size(), 2u);
    EXPECT_EQ(manifest.layers[0].mediaType, OCI::MediaType::diskAux);
    EXPECT_EQ(manifest.annotations.at(ImageAnnotation::diskSizeCompressed), "0");
    EXPECT_EQ(manifest.annotations.at(ImageAnnotation::diskSizeFull), "0");

    ImageBundle pulled = pull(*registry, "tests/img", "empty", 2, nullptr);
    EXPECT_TRUE(pulled.isValidBundle());
    EXPECT_EQ(fs::file_size(pulled.diskURL()), 0u);
}

TEST_F(ImageRegistryTransferTest, PushOfAnIncompleteBundleSendsNothing) {
    fs::remove(source / "metadata.json");
    proxy->clearRequests();
    try {
        push("v1");
        FAIL();
    } catch (const ImageBundleError& error) {
        EXPECT_EQ(error.errorMessage(), "Invalid image bundle");
    }
    EXPECT_TRUE(proxy->requests().empty());
}

TEST_F(ImageRegistryTransferTest, PushRemovesChunkFoldersOfPushesThatAreGone) {
    const fs::path dead = source / ".cache/push-1-1", live = source / ".cache/push-2-2";
    fs::create_directories(dead);
    fs::create_directories(live);
    writeText(dead / "CHUNK", "left by a killed push");
    // A push still running elsewhere holds the lock on its folder.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
        char c = ::flock(fd, LOCK_EX) == 0 ? 'L' : 'F';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    push("v1");
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::is_directory(live));
    (void)!::write(release[1], "x", 1);
    ::waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(ImageRegistryTransferTest, FailedUploadLeavesNoChunkFilesAndNoManifest) {
    // Every chunk upload after the first fails (the client retries once).
    proxy->setRules(nlohmann::json::parse(R"([{"method":"PUT","path":"/blobs/uploads/","action":{"status":500}}])"));
    try {
        push("v1", 2);
        FAIL() << "the push succeeded";
    } catch (const RegistryError& error) {
        // The upload's own failure, not the cancellation it caused.
        EXPECT_EQ(error.errorMessage(), "Unexpected status code: 500");
    }
    EXPECT_FALSE(fs::exists(source / ".cache"));
    proxy->clearRules();
    try {
        registry->pullManifest("tests/img", "v1");
        FAIL() << "a manifest was pushed";
    } catch (const RegistryError& error) {
        EXPECT_EQ(error.kind(), RegistryError::Kind::notFound) << error.errorMessage();
    }
}

std::vector<OCI::Descriptor> diskLayers(const OCI::Manifest& manifest) {
    std::vector<OCI::Descriptor> out;
    for (const auto& layer : manifest.layers) {
        if (layer.mediaType == OCI::MediaType::diskLayer) out.push_back(layer);
    }
    return out;
}

// The upload requests of each blob, by the upload session they went to.
struct BlobUploads {
    std::vector<nlohmann::json> patches;  // in order
    nlohmann::json put;                   // the one that succeeded
};

std::map<std::string, BlobUploads> uploadsByDigest(const FaultProxy& proxy, const OCI::Manifest& manifest) {
    const auto requests = proxy.requests();
    auto session = [](const nlohmann::json& r) {
        const std::string path = r["path"];
        auto at = path.find("/blobs/uploads/");
        return at == std::string::npos ? std::string() : path.substr(at + 15);
    };
    std::map<std::string, BlobUploads> out;
    for (const auto& layer : diskLayers(manifest)) {
        const std::string hex = layer.digest.substr(layer.digest.find(':') + 1);
        for (const auto& r : requests) {
            if (r["method"] == "PUT" && r["query"].get<std::string>().find(hex) != std::string::npos &&
                !session(r).empty()) {
                out[layer.digest].put = r;  // the last one is the one that worked
            }
        }
        const std::string uuid = session(out[layer.digest].put);
        for (const auto& r : requests) {
            if (r["method"] == "PATCH" && session(r) == uuid) out[layer.digest].patches.push_back(r);
        }
    }
    return out;
}

TEST_F(ImageRegistryTransferTest, ChunksGoUpInPiecesWhileCutEachPieceToTheLocationBefore) {
    makeThreeChunkDisk(source, 7);
    // Every answer to a piece points elsewhere: the next piece must go there.
    proxy->setRules(nlohmann::json::parse(R"([{"method":"PATCH","action":{"rewrite_location":true}}])"));
    // A free upload task for every chunk, so that each is sent as it is cut.
    const std::string digest = push("v1", threeChunks);
    const auto manifest = registry->pullManifest("tests/img", "v1").first;
    const auto uploads = uploadsByDigest(*proxy, manifest);
    ASSERT_EQ(diskLayers(manifest).size(), size_t(threeChunks));
    for (const auto& layer : diskLayers(manifest)) {
        SCOPED_TRACE(layer.digest);
        const auto& blob = uploads.at(layer.digest);
        EXPECT_EQ(blob.put["headers"]["content-length"], "0");
        EXPECT_EQ(blob.put["port"], proxy->alternatePort());
        ASSERT_GE(blob.patches.size(), 2u);
        int64_t next = 0;
        for (size_t i = 0; i < blob.patches.size(); ++i) {
            const std::string range = blob.patches[i]["headers"]["content-range"];
            const int64_t from = std::stoll(range.substr(0, range.find('-')));
            const int64_t to = std::stoll(range.substr(range.find('-') + 1));
            EXPECT_EQ(from, next) << range;
            EXPECT_EQ(blob.patches[i]["headers"]["content-length"], std::to_string(to - from + 1));
            if (i > 0) {
                EXPECT_EQ(blob.patches[i]["port"], proxy->alternatePort());
            }
            next = to + 1;
        }
        EXPECT_EQ(next, layer.size);
    }
    expectDiskComesBack("tests/img", digest);
}

TEST_F(ImageRegistryTransferTest, PieceCutOffMidwayIsSentAgainWholeFromTheChunkFile) {
    const std::string clean = push("v1");
    struct Case {
        const char* name;
        const char* rules;
    };
    const Case cases[] = {
        {"tests/cut-first", R"([{"method":"PATCH","times":1,"action":{"drop_after":1000}}])"},
        {"tests/cut-second", R"([{"method":"PATCH","times":1,"action":{"delay":0}},
                                 {"method":"PATCH","times":1,"action":{"drop_after":1000}}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy->clearRequests();
        proxy->setRules(nlohmann::json::parse(c.rules));
        ScopedCapturedLog log;
        // One upload at a time: the first chunk's pieces are the first PATCHes.
        const std::string digest = push("v1", 1, c.name);
        EXPECT_EQ(digest, clean);
        const auto manifest = registry->pullManifest(c.name, "v1").first;
        const auto first = diskLayers(manifest).at(0);
        EXPECT_EQ(log.handler->messages(LogLevel::warning), std::vector<std::string>{"retrying blob " + first.digest});
        const auto uploads = uploadsByDigest(*proxy, manifest);
        const auto& retried = uploads.at(first.digest);
        EXPECT_TRUE(retried.patches.empty());
        EXPECT_EQ(retried.put["headers"]["content-length"], std::to_string(first.size));
        proxy->clearRules();
        expectDiskComesBack(c.name, digest);
    }
}

TEST_F(ImageRegistryTransferTest, RegistryRefusingPiecesGetsWholeChunksFromTheirFiles) {
    makeThreeChunkDisk(source, 7);
    const std::string clean = push("v1");
    ASSERT_EQ(diskLayers(registry->pullManifest("tests/img", "v1").first).size(), size_t(threeChunks));
    struct Case {
        const char* name;
        const char* rules;
    };
    const Case cases[] = {
        {"tests/patch-405", R"([{"method":"PATCH","action":{"status":405}}])"},
        {"tests/patch-404", R"([{"method":"PATCH","action":{"status":404}}])"},
        {"tests/patch-501", R"([{"method":"PATCH","action":{"status":501}}])"},
        {"tests/patch-no-location", R"([{"method":"PATCH","action":{"status":202}}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A client remembers a refusal for the rest of its push.
        registry = openRegistry(proxy->url());
        proxy->clearRequests();
        proxy->setRules(nlohmann::json::parse(c.rules));
        ScopedCapturedLog log;
        const std::string digest = push("v1", threeChunks, c.name);
        EXPECT_EQ(digest, clean);
        EXPECT_TRUE(log.handler->messages(LogLevel::warning).empty()) << log.handler->all();

        const auto manifest = registry->pullManifest(c.name, "v1").first;
        for (const auto& [layer, blob] : uploadsByDigest(*proxy, manifest)) {
            EXPECT_TRUE(blob.patches.empty()) << layer;
            int64_t size = 0;
            for (const auto& l : diskLayers(manifest)) {
                if (l.digest == layer) size = l.size;
            }
            EXPECT_EQ(blob.put["headers"]["content-length"], std::to_string(size)) << layer;
        }
        proxy->clearRules();
        expectDiskComesBack(c.name, digest);
    }
}

TEST_F(ImageRegistryTransferTest, RepeatedChunkIsWrittenAtEveryOffsetWholeAndResumed) {
    // Each piece read is a chunk of its own, so the same bytes at two
    // aligned offsets make two chunks of one digest.
    DiskIterator::setDefaultSettings({1, 256 * 1024});
    const fs::path disk = source / "disk.img";
    fs::resize_file(disk, 0);
    fs::resize_file(disk, 2 * MiB);
    const std::string repeated = randomText(256 * 1024, 5);
    writeAt(disk, 0, repeated);
    writeAt(disk, 256 * 1024, repeated);
    const std::string digest = push("v1");
    const auto manifest = registry->pullManifest("tests/img", "v1").first;
    const auto layers = diskLayers(manifest);
    ASSERT_GE(layers.size(), 2u);
    ASSERT_EQ(layers[0].digest, layers[1].digest);
    ASSERT_EQ(layers[1].annotations->at(ImageAnnotation::diskLayerOffset), std::to_string(256 * 1024));
    const std::string copy = "/blobs/" + layers[0].digest;

    RegistrySettings settings;
    settings.downloadRetries = 0;
    auto once = std::make_shared<Registry>(proxy->url(), URLSession::shared(), "v2", settings);
    once->authenticate(std::nullopt, true);
    const fs::path content = imageDir() / harness.hostPort() / "tests/img" / digest;
    const fs::path staging = tmpDir() / harness.hostPort() / "tests/img" / digest;

    // Whole: both copies fetched and written.
    proxy->clearRequests();
    pull(*once, "tests/img", "v1", 1, nullptr);
    EXPECT_TRUE(sameFile(disk, content / "disk.img"));
    size_t fetched = 0;
    for (const auto& r : blobRequests(*proxy, "GET")) fetched += r["path"].get<std::string>().find(copy) != std::string::npos;
    EXPECT_EQ(fetched, 2u);
    fs::remove_all(imageDir() / harness.hostPort());

    // Resumed: the first copy completes, the second fails; the next pull
    // fetches only the second and writes it.
    proxy->setRules(nlohmann::json::parse(R"([{"method":"GET","path":")" + copy + R"(","times":1,"action":{"delay":0}},
                                              {"method":"GET","path":")" + copy + R"(","action":{"status":500}}])"));
    EXPECT_THROW(pull(*once, "tests/img", "v1", 1, nullptr), RegistryError);
    EXPECT_TRUE(fs::exists(staging / chunkMarkerName(layers[0].digest, 0)));
    EXPECT_FALSE(fs::exists(staging / chunkMarkerName(layers[1].digest, 256 * 1024)));
    EXPECT_FALSE(fs::exists(content / "disk.img"));
    proxy->clearRules();
    proxy->clearRequests();
    pull(*once, "tests/img", "v1", 1, nullptr);
    EXPECT_TRUE(sameFile(disk, content / "disk.img"));
    fetched = 0;
    for (const auto& r : blobRequests(*proxy, "GET")) fetched += r["path"].get<std::string>().find(copy) != std::string::npos;
    EXPECT_EQ(fetched, 1u);
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ImageRegistryTransferTest, ChunkAnsweredFirstWithAnotherChunksBytesComesBackExactly) {
    // One chunk per piece read. The first chunk is prose; the second random
    // bytes, then zeros. The prose decodes to the second chunk's length, so
    // an answer of the first for the second writes prose over its zeros
    // before its digest fails.
    DiskIterator::setDefaultSettings({1, 256 * 1024});
    const fs::path disk = source / "disk.img";
    fs::resize_file(disk, 0);
    fs::resize_file(disk, 1 * MiB);
    writeAt(disk, 0, proseText(256 * 1024));
    writeAt(disk, 256 * 1024, randomText(128 * 1024, 9));
    const std::string digest = push("v1");
    const auto layers = diskLayers(registry->pullManifest("tests/img", "v1").first);
    ASSERT_GE(layers.size(), 2u);
    ASSERT_EQ(layers[1].annotations->at(ImageAnnotation::diskLayerOffset), std::to_string(256 * 1024));
    ASSERT_LE(layers[0].size, layers[1].size) << "the wrong answer must arrive whole";
    const fs::path content = imageDir() / harness.hostPort() / "tests/img" / digest;
    const fs::path staging = tmpDir() / harness.hostPort() / "tests/img" / digest;

    struct Case {
        const char* what;
        int retries;  // within the pull; with none, a second pull resumes it
    };
    for (const Case& c : {Case{"retried within the pull", 1}, Case{"resumed after a failed pull", 0}}) {
        SCOPED_TRACE(c.what);
        RegistrySettings settings;
        settings.downloadRetries = c.retries;
        settings.sleep = [](std::chrono::nanoseconds, const std::shared_ptr<const CancellationToken>&) { return true; };
        auto client = std::make_shared<Registry>(proxy->url(), URLSession::shared(), "v2", settings);
        client->authenticate(std::nullopt, true);
        // Rules of another text: their counters start afresh.
        proxy->setRules(nlohmann::json::array({{{"case", c.what},
                                                {"method", "GET"},
                                                {"path", "/blobs/" + layers[1].digest},
                                                {"times", 1},
                                                {"action", {{"substitute", "/v2/tests/img/blobs/" + layers[0].digest}}}}}));
        proxy->clearRequests();
        if (c.retries == 0) {
            EXPECT_THROW(pull(*client, "tests/img", "v1", 1, nullptr), RegistryError);
            EXPECT_FALSE(fs::exists(staging / chunkMarkerName(layers[1].digest, 256 * 1024)));
        }
        pull(*client, "tests/img", "v1", 1, nullptr);
        size_t asked = 0;
        for (const auto& r : blobRequests(*proxy, "GET")) asked += r["path"] == "/v2/tests/img/blobs/" + layers[1].digest;
        EXPECT_EQ(asked, 2u);
        EXPECT_TRUE(sameFile(disk, content / "disk.img"));
        fs::remove_all(imageDir() / harness.hostPort());
    }
}

TEST_F(ImageRegistryTransferTest, AuxiliaryDiskOrConfigAnsweredWithOtherBytesFailsThePullAndComesBackExactly) {
    // The auxiliary disk streams into staging and is moved out whole, the
    // config comes beside the layers: bytes of another blob fail either by
    // its digest, and nothing of them is placed.
    const std::string digest = push("v1");
    const OCI::Manifest manifest = registry->pullManifest("tests/img", "v1").first;
    const auto layers = diskLayers(manifest);
    ASSERT_FALSE(layers.empty());
    std::string aux, metadata;
    for (const auto& layer : manifest.layers) {
        if (layer.mediaType == OCI::MediaType::diskAux) aux = layer.digest;
        if (layer.mediaType == OCI::MediaType::metadataJSON) metadata = layer.digest;
    }
    ASSERT_FALSE(aux.empty());
    ASSERT_FALSE(metadata.empty());
    const fs::path content = imageDir() / harness.hostPort() / "tests/img" / digest;
    struct Case {
        const char* file;
        std::string blob, substitute;
    };
    const Case cases[] = {
        {"disk-aux.img", aux, layers[0].digest},
        {"config.json", manifest.config.digest, metadata},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::error_code ec;
        fs::remove_all(imageDir() / harness.hostPort(), ec);
        RegistrySettings settings;
        settings.downloadRetries = 0;
        auto client = std::make_shared<Registry>(proxy->url(), URLSession::shared(), "v2", settings);
        client->authenticate(std::nullopt, true);
        proxy->setRules(nlohmann::json::array({{{"method", "GET"},
                                                {"path", "/blobs/" + c.blob},
                                                {"times", 1},
                                                {"action", {{"substitute", "/v2/tests/img/blobs/" + c.substitute}}}}}));
        try {
            pull(*client, "tests/img", "v1", 1, nullptr);
            ADD_FAILURE() << "the pull took another blob's bytes";
        } catch (const RegistryError& error) {
            EXPECT_EQ(error.kind(), RegistryError::Kind::digestMismatch) << error.what();
        }
        EXPECT_FALSE(fs::exists(content / c.file));

        pull(*client, "tests/img", "v1", 1, nullptr);
        for (const char* file : {"config.json", "disk.img", "disk-aux.img"}) {
            EXPECT_TRUE(sameFile(source / file, content / file)) << file;
        }
        EXPECT_EQ(fs::status(content / c.file).permissions() & fs::perms::all, fs::perms(0644));
    }
}

// A pull run in a child process of this binary, for the tests that need a
// second puller or a pull to kill. Skipped unless the parent sets it up.
TEST(ImagePullChild, Run) {
    const char* url = std::getenv("TESK_TEST_CHILD_PULL_URL");
    if (!url) GTEST_SKIP() << "only run as a child process";
    // This binary's start-up gave the child homes of its own; use the parent's.
    ::setenv("XDG_DATA_HOME", std::getenv("TESK_TEST_CHILD_DATA_HOME"), 1);
    ::setenv("XDG_STATE_HOME", std::getenv("TESK_TEST_CHILD_STATE_HOME"), 1);
    auto registry = openRegistry(url);
    if (const char* limit = std::getenv("TESK_TEST_CHILD_FILE_LIMIT")) {
        // No file may reach past the limit: a write there fails (EFBIG)
        // rather than end the process, and is not tried again.
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit files {};
        files.rlim_cur = files.rlim_max = std::stoull(limit);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &files), 0);
        RegistrySettings settings;
        settings.downloadRetries = 0;
        registry = std::make_shared<Registry>(url, URLSession::shared(), "v2", settings);
        registry->authenticate(std::nullopt, true);
    }
    const std::string hostPort = std::getenv("TESK_TEST_CHILD_HOSTPORT");
    const auto& config = test::engineLayout();
    ImageStore store(StoreDirectories::of(config));
    std::cout << "pull-started" << std::endl;
    store.pull(*registry, ImageNameComponents(hostPort + "/tests/img:v1"), {1, false, nullptr});
    std::cout << "pull-finished" << std::endl;
}

TEST_F(ImageRegistryTransferTest, InterruptedPullLocksOutASecondAndResumesAfterSIGKILL) {
    push("v1");
    auto [manifest, digest] = registry->pullManifest("tests/img", "v1");
    std::vector<std::string> chunks;
    for (const auto& layer : manifest.layers) {
        if (layer.mediaType == OCI::MediaType::diskLayer) chunks.push_back(layer.digest);
    }
    ASSERT_GE(chunks.size(), 3u);
    // The second chunk stalls after a few bytes; the first completes.
    proxy->setRules(nlohmann::json::array(
        {{{"method", "GET"}, {"path", "/blobs/" + chunks[1]}, {"action", {{"stall_after", 100}, {"stall", 120}}}}}));

    ProcessOptions options;
    options.env = {{"TESK_TEST_CHILD_PULL_URL", proxy->url()},
                   {"TESK_TEST_CHILD_HOSTPORT", harness.hostPort()},
                   {"TESK_TEST_CHILD_DATA_HOME", std::string(std::getenv("XDG_DATA_HOME"))},
                   {"TESK_TEST_CHILD_STATE_HOME", std::string(std::getenv("XDG_STATE_HOME"))}};
    ChildProcess child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ImagePullChild.Run"}, options);
    fs::path staging = tmpDir() / harness.hostPort() / "tests/img" / digest;
    ASSERT_TRUE(eventually([&] { return fs::exists(staging / chunkMarkerName(chunks[0], 0)); }, std::chrono::seconds(30)))
        << child.stdoutText() << child.stderrText();
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& r : proxy->requests()) {
                if (r["path"].get<std::string>().find(chunks[1]) != std::string::npos) return true;
            }
            return false;
        },
        std::chrono::seconds(30)));

    // A second pull of the same image fails at once.
    auto start = std::chrono::steady_clock::now();
    try {
        pull(*registry, "tests/img", "v1", 2, nullptr);
        FAIL();
    } catch (const ImageLockError& error) {
        EXPECT_EQ(error.errorMessage(), "Image is already being pulled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    ASSERT_TRUE(child.signal(SIGKILL));
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    EXPECT_FALSE(fs::exists(imageDir() / harness.hostPort() / "tests/img/v1"));

    // The resumed pull fetches only the chunks without a marker.
    proxy->clearRules();
    proxy->clearRequests();
    pull(*registry, "tests/img", "v1", 2, nullptr);
    std::vector<std::string> fetched;
    for (const auto& r : blobRequests(*proxy, "GET")) fetched.push_back(r["path"].get<std::string>());
    for (const auto& path : fetched) EXPECT_EQ(path.find(chunks[0]), std::string::npos) << path;
    for (size_t i = 1; i < chunks.size(); ++i) {
        EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(),
                                [&](const std::string& p) { return p.find(chunks[i]) != std::string::npos; }))
            << chunks[i];
    }
    fs::path content = imageDir() / harness.hostPort() / "tests/img" / digest;
    EXPECT_TRUE(sameFile(source / "disk.img", content / "disk.img"));
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ImageRegistryTransferTest, FailedDiskWriteFailsThePullWithItsOwnErrorAndLeavesItResumable) {
    push("v1");
    auto [manifest, digest] = registry->pullManifest("tests/img", "v1");
    const auto layers = diskLayers(manifest);
    ASSERT_GE(layers.size(), 3u);
    const auto& last = layers.back();
    const uint64_t lastOffset = std::stoull(last.annotations->at(ImageAnnotation::diskLayerOffset));
    constexpr uint64_t limit = 8 * MiB;
    ASSERT_GT(lastOffset, limit);
    const fs::path staging = tmpDir() / harness.hostPort() / "tests/img" / digest;
    const fs::path content = imageDir() / harness.hostPort() / "tests/img" / digest;

    // A first pull, one chunk at a time, ends at the last chunk's download:
    // the staging disk has its length, the other chunks their markers.
    RegistrySettings settings;
    settings.downloadRetries = 0;
    auto once = std::make_shared<Registry>(proxy->url(), URLSession::shared(), "v2", settings);
    once->authenticate(std::nullopt, true);
    proxy->setRules(nlohmann::json::array({{{"method", "GET"}, {"path", "/blobs/" + last.digest}, {"action", {{"status", 500}}}}}));
    EXPECT_THROW(pull(*once, "tests/img", "v1", 1, nullptr), RegistryError);
    proxy->clearRules();
    ASSERT_EQ(fs::file_size(staging / "disk.img"), 24 * MiB);

    // Resumed in a process whose files may not reach the last chunk: its
    // write fails, and so does the pull, with that write's error.
    ProcessOptions options;
    options.env = {{"TESK_TEST_CHILD_PULL_URL", proxy->url()},
                   {"TESK_TEST_CHILD_HOSTPORT", harness.hostPort()},
                   {"TESK_TEST_CHILD_FILE_LIMIT", std::to_string(limit)},
                   {"TESK_TEST_CHILD_DATA_HOME", std::string(std::getenv("XDG_DATA_HOME"))},
                   {"TESK_TEST_CHILD_STATE_HOME", std::string(std::getenv("XDG_STATE_HOME"))}};
    auto child = runProcess({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ImagePullChild.Run"}, options);
    EXPECT_NE(child.status, 0);
    EXPECT_EQ(child.out.find("pull-finished"), std::string::npos);
    EXPECT_NE(child.out.find("cannot write blob"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find(std::strerror(EFBIG)), std::string::npos) << child.out;
    EXPECT_FALSE(fs::exists(staging / chunkMarkerName(last.digest, lastOffset)));
    EXPECT_TRUE(fs::exists(staging / chunkMarkerName(layers[0].digest, 0)));
    EXPECT_FALSE(fs::exists(content / "disk.img"));

    // Resumed once more, without the limit: only that chunk comes.
    proxy->clearRequests();
    pull(*registry, "tests/img", "v1", 2, nullptr);
    std::vector<std::string> fetched;
    for (const auto& r : blobRequests(*proxy, "GET")) {
        const std::string path = r["path"];
        for (const auto& layer : layers) {
            if (path.find(layer.digest) != std::string::npos) fetched.push_back(layer.digest);
        }
    }
    EXPECT_EQ(fetched, std::vector<std::string>{last.digest});
    EXPECT_TRUE(sameFile(source / "disk.img", content / "disk.img"));
    EXPECT_LT(getAllocatedSize(content / "disk.img"), 6 * MiB);
}

// A volume of the test's own: a tmpfs of the size, mounted as root and
// detached when the scope ends.
class SmallVolume {
public:
    SmallVolume(const fs::path& at, uint64_t bytes) : at_(at) {
        fs::create_directories(at);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tesk-small", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// A pull whose need is just above the free space evicts an old image and
// succeeds, in either layout: the eviction never takes the pull's own
// content directory, empty as it is when the space is checked.
TEST_F(ImageRegistryTransferTest, APullThatMustEvictOnASmallVolumeSucceedsInEitherLayout) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a volume";
    struct Case {
        const char* what;
        OCI::DiskFormat format;
        // What the pull asks for beyond what it fetches.
        uint64_t margin;
    };
    const Case cases[] = {{"chunked", OCI::DiskFormat::compressed, kSpaceSafetyMargin},
                          {"archived", OCI::DiskFormat::archived, 0}};
    // The archive carries the records in their legacy form: real ones.
    writeText(source / "config.json", ImageConfiguration().encoded());
    writeText(source / "metadata.json", ImageMetadata({1, 2, 3, 4}, ImageMetadata::newMachineIdentifier()).encoded());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("tests/evict-") + c.what;
        store().push(store().bundle(source), *registry, remote(name, "v1"), c.format, {2, false, nullptr});
        const OCI::Manifest manifest = registry->pullManifest(name, "v1").first;
        uint64_t required = c.margin;
        if (c.format == OCI::DiskFormat::compressed) {
            required += std::stoull(manifest.annotations.at(ImageAnnotation::diskSizeUsage));
        } else {
            for (const auto& layer : manifest.layers) required += uint64_t(layer.size);
            required += std::stoull(manifest.annotations.at(ImageAnnotation::legacyDiskSizeUsage));
        }

        TempDir home("tesk-small");
        SmallVolume volume(home / "volume", required + 64 * MiB);
        ASSERT_TRUE(volume.mounted()) << std::strerror(errno);
        const StoreDirectories dirs{.image = home / "volume/image", .tmp = home / "volume/tmp",
                                    .data = home / "volume/data"};
        for (const auto& d : {dirs.image, dirs.tmp, dirs.data}) fs::create_directories(d);
        // An old image that leaves half of what the pull needs free.
        const fs::path old = dirs.image / "old";
        makeBundle(old);
        const uint64_t available = SpaceReadings::availableCapacity(dirs.data);
        ASSERT_GT(available, required);
        {
            const int fd = ::open((old / "disk.img").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fallocate(fd, 0, 0, off_t(available - required / 2)), 0) << std::strerror(errno);
            ::close(fd);
        }
        ASSERT_LT(SpaceReadings::availableCapacity(dirs.data), required);

        const ImageStore small(dirs);
        ImageBundle pulled = small.pull(*registry, remote(name, "v1"), {2, true, nullptr});
        EXPECT_TRUE(pulled.isValidBundle());
        EXPECT_TRUE(sameFile(source / "disk.img", pulled.baseURL / "disk.img"));
        EXPECT_FALSE(fs::exists(old)) << "the old image was not evicted";
        for (const auto& entry : fs::recursive_directory_iterator(dirs.image)) {
            const std::string file = entry.path().filename().string();
            EXPECT_TRUE(file.front() != '.' || file == ".cache.lock") << entry.path();
            EXPECT_EQ(file.find(".pull-"), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
}  // namespace tesk::test
