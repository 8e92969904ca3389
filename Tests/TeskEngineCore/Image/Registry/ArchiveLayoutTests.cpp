// The archived OCI layout: cutting the archive into layers, and push and
// pull through a real registry on loopback with small layers.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Support/EngineLayout.hpp"
#include "Support/RegistryHarness.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"
#include "TeskEngineCore/Image/Registry/ArchivedLayout.hpp"
#include "TeskEngineCore/Image/Registry/ArrivingArchive.hpp"
#include "TeskEngineCore/Image/Registry/PullStaging.hpp"
#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineCore/Image/OCI/RegistryError.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

namespace fs = std::filesystem;
using namespace tesk;
using tesk::test::readFile;
using tesk::test::writeFile;

namespace {

std::string bytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

struct LayerSize {
    explicit LayerSize(uint64_t size) { ArchivedLayout::setLayerSize(size); }
    ~LayerSize() { ArchivedLayout::setLayerSize(0); }
};

// Log lines of the core logger, for "skipping blob".
class CapturingHandler : public LogHandler {
public:
    void log(const LogEntry& entry) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(entry.message);
    }
    LogLevel logLevel() const override { return LogLevel::trace; }
    void setLogLevel(LogLevel) override {}
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto& m : messages) n += m.rfind(prefix, 0) == 0;
        return n;
    }
    std::mutex mutex;
    std::vector<std::string> messages;
};

struct ProgressLog {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> calls;
    ImageBundle::ProgressHandler handler() {
        return [this](int64_t done, int64_t total) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(done, total);
        };
    }
};

}  // namespace

TEST(ArchiveLayers, CutAtTheLayerSizeWithAnEmptyLastLayerOnExactMultiples) {
    LayerSize layers(1024);
    tesk::test::TempDir tmp;
    struct Case {
        size_t archiveSize;
        std::vector<int64_t> sizes;
    };
    std::vector<Case> cases = {
        {0, {0}},
        {1, {1}},
        {1023, {1023}},
        {1024, {1024, 0}},
        {3072, {1024, 1024, 1024, 0}},
        {3073, {1024, 1024, 1024, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archiveSize);
        std::string data = bytes(c.archiveSize, static_cast<unsigned>(c.archiveSize));
        writeFile(tmp / "a.aar", data);
        const FileDescriptor archive(::open((tmp / "a.aar").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(archive);
        auto cut = ArchivedLayout::getLayerOffsets(archive.get(), tmp / "a.aar");
        ASSERT_EQ(cut.size(), c.sizes.size());
        uint64_t offset = 0;
        for (size_t i = 0; i < cut.size(); ++i) {
            EXPECT_EQ(cut[i].offset, offset);
            EXPECT_EQ(cut[i].descriptor.size, c.sizes[i]);
            EXPECT_EQ(cut[i].descriptor.mediaType, OCI::MediaType::imageArchiveLayer);
            EXPECT_EQ(cut[i].descriptor.digest,
                      OCI::Digest::forBytes(std::string_view(data).substr(offset, static_cast<size_t>(c.sizes[i]))).value);
            EXPECT_FALSE(cut[i].descriptor.annotations.has_value());
            offset += static_cast<uint64_t>(c.sizes[i]);
        }
    }
}

TEST(ArchiveLayers, RepeatedDigestsKeepTheirOwnOffsetsAndMarkers) {
    auto layer = [](const std::string& digest, int64_t size, OCI::MediaType type = OCI::MediaType::imageArchiveLayer) {
        OCI::Descriptor d;
        d.digest = digest;
        d.size = size;
        d.mediaType = type;
        return d;
    };
    std::string a = "sha256:" + std::string(64, 'a'), b = "sha256:" + std::string(64, 'b');
    std::vector<OCI::Descriptor> layers = {layer(a, 100), layer(b, 100), layer(a, 100), layer(b, 7)};
    EXPECT_EQ(ArchivedLayout::getWriteOffsets(layers), (std::vector<uint64_t>{0, 100, 200, 300}));
    std::set<std::string> markers;
    for (size_t i = 0; i < layers.size(); ++i) markers.insert(ArchivedLayout::markerName(layers, i));
    EXPECT_EQ(markers.size(), layers.size());
    EXPECT_EQ(ArchivedLayout::markerName(layers, 0), a);
    EXPECT_EQ(ArchivedLayout::markerName(layers, 1), b);
}

TEST(ArchiveLayers, BoundedTransfersStopAtTheFirstFailure) {
    for (int concurrency : {0, 1, 3}) {
        SCOPED_TRACE(concurrency);
        std::atomic<int> running{0}, peak{0}, started{0};
        auto task = [&](size_t i, const std::shared_ptr<const CancellationToken>& token) {
            int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            ++started;
            if (i == 4) {
                --running;
                throw std::runtime_error("layer 4 failed");
            }
            token->sleepFor(std::chrono::milliseconds(5));
            --running;
        };
        try {
            ArchivedLayout::runBounded(40, concurrency, task, nullptr);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "layer 4 failed");
        }
        EXPECT_LE(peak.load(), std::max(concurrency, 1));
        EXPECT_LT(started.load(), 40) << "transfers went on after the failure";
    }
}

class ArchiveLayoutRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        TeskEngineCoreLogger::shared().setLogger(std::make_shared<Logger>("test", logs));
        RegistrySettings settings;
        settings.requestTimeout = std::chrono::seconds(20);
        settings.pingTimeout = std::chrono::seconds(10);
        settings.transferIdleTimeout = std::chrono::seconds(20);
        registry = std::make_shared<Registry>(harness.url(), URLSession::shared(), "v2", settings);
        registry->authenticate(std::nullopt, true);
        source = root / "source";
        makeBundle(source);
    }
    void TearDown() override { TeskEngineCoreLogger::shared().setLogger(nullptr); }

    static void makeBundle(const fs::path& dir) {
        fs::create_directories(dir);
        // Every setting the older form stores is away from its default.
        ImageConfiguration config;
        config.installed = true;
        config.diskSizeGB = 72;
        config.cpu = 3;
        config.memorySizeMB = 6144;
        config.memorySize = 12345;
        config.restoreImage = "/images/restore.ipsw";
        config.displayWidth = 1366;
        config.displayHeight = 768;
        config.displayDPI = 120;
        config.version = "v-source";
        writeFile(dir / "config.json", config.encoded());
        writeFile(dir / "metadata.json", ImageMetadata({1, 2, 3}, {4, 5, 6}).encoded());
        writeFile(dir / "disk-aux.img", bytes(70000, 2));
        fs::path disk = dir / "disk.img";
        std::ofstream(disk).close();
        fs::resize_file(disk, 8ull << 20);
        int fd = ::open(disk.c_str(), O_WRONLY);
        std::string data = bytes(300000, 3);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 1 << 20), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }

    static ImageStore store() {
        return ImageStore(StoreDirectories::of(test::engineLayout()));
    }

    // repository:reference at the test registry.
    ImageNameComponents remote(const std::string& repository, const std::string& reference) const {
        return ImageNameComponents(harness.hostPort() + "/" + repository + ":" + reference);
    }

    std::string push(const fs::path& bundle, const std::string& repository, int concurrency,
                     ImageBundle::ProgressHandler progress = nullptr) {
        return store().push(store().bundle(bundle), *registry, remote(repository, "v1"), OCI::DiskFormat::archived,
                            {concurrency, false, std::move(progress)});
    }

    // Pulls repository:reference into the store, as the engine server does.
    ImageBundle pull(const std::string& repository, const std::string& reference, int concurrency,
                     ImageBundle::ProgressHandler progress = nullptr) {
        return store().pull(*registry, remote(repository, reference), {concurrency, false, std::move(progress)});
    }

    // The staging directory of a pull of repository at the digest.
    fs::path stagingOf(const std::string& repository, const std::string& digest) const {
        return store().locate(remote(repository, "v1")).staged(digest);
    }

    void expectSameBundle(const fs::path& pulled) {
        for (const char* name : {"config.json", "metadata.json", "disk-aux.img", "disk.img"}) {
            EXPECT_TRUE(sameFile(pulled / name, source / name)) << name;
        }
    }

    std::shared_ptr<CapturingHandler> logs = std::make_shared<CapturingHandler>();
    tesk::test::RegistryHarness harness;
    std::shared_ptr<Registry> registry;
    tesk::test::TempDir root;
    fs::path source;
};

TEST_F(ArchiveLayoutRegistryTest, PushThenPullRoundTripsAndTheManifestDescribesTheArchive) {
    LayerSize layers(64 * 1024);
    std::string storedConfig = readFile(source / "config.json");
    ProgressLog pushProgress;
    std::string digest = push(source, "tests/arch", 3, pushProgress.handler());
    EXPECT_EQ(readFile(source / "config.json"), storedConfig) << "the stored configuration was rewritten";
    EXPECT_FALSE(fs::exists(source / ".cache"));

    auto [manifest, manifestDigest] = registry->pullManifest("tests/arch", "v1");
    EXPECT_EQ(manifestDigest, digest);
    EXPECT_EQ(manifest.config.mediaType, OCI::MediaType::configJSONLegacy);
    ASSERT_GE(manifest.layers.size(), 3u);
    for (size_t i = 0; i + 1 < manifest.layers.size(); ++i) EXPECT_EQ(manifest.layers[i].size, 64 * 1024);
    EXPECT_EQ(manifest.annotations.at(ArchivedLayout::diskSizeFullAnnotation), std::to_string(8ull << 20));
    EXPECT_EQ(manifest.annotations.at(ArchivedLayout::diskSizeArchivedAnnotation),
              std::to_string(manifest.layersTotalSize()));
    EXPECT_EQ(manifest.annotations.at(ArchivedLayout::diskSizeUsageAnnotation),
              std::to_string(getAllocatedSize(source / "disk.img")));
    ASSERT_FALSE(pushProgress.calls.empty());
    EXPECT_EQ(pushProgress.calls.back(), std::make_pair(manifest.layersTotalSize(), manifest.layersTotalSize()));

    ProgressLog pullProgress;
    fs::path staging = stagingOf("tests/arch", digest);
    ImageBundle pulled = pull("tests/arch", "v1", 3, pullProgress.handler());
    expectSameBundle(pulled.baseURL);
    EXPECT_EQ(pulled.baseURL.filename(), digest);
    EXPECT_FALSE(fs::exists(staging));
    ASSERT_FALSE(pullProgress.calls.empty());
    EXPECT_EQ(pullProgress.calls.back().first, manifest.layersTotalSize());

    // Older clients: the same archive under a {"architecture", "os"} config.
    // Its config.json holds the legacy record, which the pull splits.
    OCI::Descriptor legacyConfig = registry->pushBlob(
        std::vector<uint8_t>{'{', '"', 'a', 'r', 'c', 'h', 'i', 't', 'e', 'c', 't', 'u', 'r', 'e', '"', ':', '"', 'a',
                             'r', 'm', '6', '4', '"', ',', '"', 'o', 's', '"', ':', '"', 'd', 'a', 'r', 'w', 'i', 'n',
                             '"', '}'},
        "tests/arch", OCI::MediaType::configJSONLegacy);
    OCI::Manifest legacy = manifest;
    legacy.config = legacyConfig;
    registry->pushManifest(legacy, "tests/arch", "legacy");
    ImageBundle fromLegacy = pull("tests/arch", "legacy", 2);
    ImageConfiguration split = ImageConfiguration::read(fromLegacy.baseURL / "config.json");
    ImageConfiguration original = ImageConfiguration::read(source / "config.json");
    EXPECT_EQ(split.UID, original.UID);
    EXPECT_EQ(split.cpu, 3);
    nlohmann::json splitSettings = nlohmann::json::object(), originalSettings = nlohmann::json::object();
    split.encodeSettings(splitSettings);
    original.encodeSettings(originalSettings);
    EXPECT_EQ(splitSettings, originalSettings);
    EXPECT_FALSE(split.version) << "the older form carries no version";
    ImageMetadata metadata = ImageMetadata::read(fromLegacy.baseURL / "metadata.json");
    EXPECT_EQ(metadata.hardwareModel, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(metadata.machineIdentifier, (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_TRUE(sameFile(fromLegacy.baseURL / "disk.img", source / "disk.img"));
}

// Every file of a pulled bundle is readable by all, whichever layout
// carried it: the chunked pull's disk is its lock file, made the process's
// alone while staged.
TEST_F(ArchiveLayoutRegistryTest, PulledBundleFilesAreReadableByAllInEitherLayout) {
    const struct {
        OCI::DiskFormat format;
        const char* repository;
    } layouts[] = {{OCI::DiskFormat::compressed, "tests/chunked"}, {OCI::DiskFormat::archived, "tests/archived"}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.repository);
        store().push(store().bundle(source), *registry, remote(layout.repository, "v1"), layout.format,
                     {2, false, nullptr});
        const ImageBundle pulled = pull(layout.repository, "v1", 2);
        for (const char* name : {"config.json", "metadata.json", "disk-aux.img", "disk.img"}) {
            struct stat st {};
            ASSERT_EQ(::stat((pulled.baseURL / name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
        }
        expectSameBundle(pulled.baseURL);
    }
}

TEST_F(ArchiveLayoutRegistryTest, ExportedDirectoryGoesUpUnpackedEvenAtAnExactMultipleOfTheLayerSize) {
    fs::path exported = root / "exported";
    ImageArchive::exportBundle(ImageBundle(source), exported);
    uint64_t archiveSize = fs::file_size(exported / "image.aar");
    ImageArchiveManifest sizes = ImageArchiveManifest::read(exported / "manifest.json");
    sizes.diskUsage = 12345;  // taken from the file, not measured again
    sizes.write(exported / "manifest.json");

    LayerSize layers(archiveSize / 2 * 2 == archiveSize ? archiveSize / 2 : archiveSize);
    std::string digest = push(exported, "tests/exported", 2);
    auto [manifest, manifestDigest] = registry->pullManifest("tests/exported", "v1");
    EXPECT_EQ(manifestDigest, digest);
    ASSERT_GE(manifest.layers.size(), 2u);
    EXPECT_EQ(manifest.layers.back().size, 0);
    EXPECT_EQ(manifest.layersTotalSize(), static_cast<int64_t>(archiveSize));
    EXPECT_EQ(manifest.annotations.at(ArchivedLayout::diskSizeUsageAnnotation), "12345");
    EXPECT_EQ(manifest.annotations.at(ArchivedLayout::diskSizeFullAnnotation), std::to_string(8ull << 20));
    EXPECT_EQ(manifest.annotations.at(ArchivedLayout::diskSizeArchivedAnnotation), std::to_string(archiveSize));

    ImageBundle pulled = pull("tests/exported", "v1", 2);
    expectSameBundle(pulled.baseURL);

    // Neither a bundle nor an export: nothing goes up.
    fs::path incomplete = root / "incomplete";
    fs::create_directories(incomplete);
    writeFile(incomplete / "config.json", readFile(source / "config.json"));
    try {
        push(incomplete, "tests/incomplete", 2);
        ADD_FAILURE() << "push succeeded";
    } catch (const ImageBundleError& e) {
        EXPECT_EQ(e.errorMessage(), "Invalid image bundle");
    }
    EXPECT_FALSE(fs::exists(incomplete / ".cache"));
    try {
        registry->pullManifest("tests/incomplete", "v1");
        ADD_FAILURE() << "a manifest was pushed";
    } catch (const RegistryError& e) {
        EXPECT_EQ(e.kind(), RegistryError::Kind::notFound);
        EXPECT_EQ(e.errorMessage().rfind("Not found: ", 0), 0u) << e.errorMessage();
        EXPECT_NE(e.errorMessage().find("/v2/tests/incomplete/manifests/v1"), std::string::npos) << e.errorMessage();
    }
}

TEST_F(ArchiveLayoutRegistryTest, KilledPullResumesFromItsMarkers) {
    LayerSize layers(32 * 1024);
    std::string digest =
        push(source, "tests/resume", 3);
    auto [manifest, unused] = registry->pullManifest("tests/resume", "v1");
    ASSERT_GE(manifest.layers.size(), 5u);
    fs::path staging = stagingOf("tests/resume", digest);

    // A real process, killed once two layers are complete.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto markers = [&] {
            int n = 0;
            std::error_code ec;
            for (auto& e : fs::directory_iterator(staging, ec)) n += e.path().filename().string().rfind("sha256:", 0) == 0;
            return n;
        };
        try {
            pull("tests/resume", "v1", 1, [&](int64_t, int64_t) {
                if (markers() >= 2) ::raise(SIGKILL);
            });
        } catch (...) {
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the pull was not killed: " << status;
    size_t done = 0;
    for (auto& e : fs::directory_iterator(staging)) done += e.path().filename().string().rfind("sha256:", 0) == 0;
    ASSERT_GE(done, 2u);
    ASSERT_LT(done, manifest.layers.size());

    // A second pull of the same image while the lock is held fails at once.
    {
        FileDescriptor dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
        ImageBundle::Lock held(dir.get(), "image.aar", ImageLockOperation::imagePull);
        held.lock();
        try {
            pull("tests/resume", "v1", 2);
            ADD_FAILURE() << "pulled beside a running pull";
        } catch (const ImageLockError& e) {
            EXPECT_EQ(e.errorMessage(), "Image is already being pulled");
        }
    }

    ProgressLog progress;
    ImageBundle resumed = pull("tests/resume", "v1", 2, progress.handler());
    EXPECT_EQ(logs->count("skipping blob sha256:"), done);
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back().first, manifest.layersTotalSize());
    expectSameBundle(resumed.baseURL);
    EXPECT_FALSE(fs::exists(staging));
}

// MARK: The staging once a pull is done

namespace {

// Every removal of a set-aside staging waits, once it holds the tree, until
// the test lets it go (at the latest when the object goes): what a pull set
// aside is still there to look at.
class HeldRemovals {
public:
    HeldRemovals() {
        PullStaging::setRemovalHookForTesting([gate = gate_] {
            std::unique_lock lock(gate->mutex);
            gate->changed.wait(lock, [&] { return gate->open; });
        });
    }
    ~HeldRemovals() {
        PullStaging::setRemovalHookForTesting(nullptr);
        release();
    }
    HeldRemovals(const HeldRemovals&) = delete;
    HeldRemovals& operator=(const HeldRemovals&) = delete;

    void release() {
        {
            std::lock_guard lock(gate_->mutex);
            gate_->open = true;
        }
        gate_->changed.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The names in the directory; none once it is gone.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
    return names;
}

// Every staged file of the directory that holds bytes gets others of its
// length: a pull that took the directory for its staging would build from
// them (its markers stay) and show it.
void spoil(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.file_size() == 0) continue;
        writeFile(entry.path(), bytes(entry.file_size(), 99));
    }
}

}  // namespace

// The staging's name is free once a pull answers: a pull of the same digest
// right after starts afresh, never from what the first set aside, while that
// is still being removed; then that goes too, and a wait for the removals
// ends with it. In either layout, each of which takes its staging's lock
// again for the removal.
TEST_F(ArchiveLayoutRegistryTest, APullRightAfterAnotherStartsAfreshWhileTheFirstsStagingIsStillBeingRemoved) {
    LayerSize layers(64 * 1024);
    const struct {
        OCI::DiskFormat format;
        const char* repository;
    } layouts[] = {{OCI::DiskFormat::compressed, "tests/chunked-again"}, {OCI::DiskFormat::archived, "tests/archived-again"}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.repository);
        const std::string digest = store().push(store().bundle(source), *registry, remote(layout.repository, "v1"),
                                                layout.format, {2, false, nullptr});
        const fs::path staging = stagingOf(layout.repository, digest);
        HeldRemovals held;
        pull(layout.repository, "v1", 2);
        EXPECT_FALSE(fs::exists(staging)) << "the staging's name is still taken";
        const std::set<std::string> setAside = namesIn(staging.parent_path());
        ASSERT_EQ(setAside.size(), 1u) << testing::PrintToString(setAside);
        const fs::path first = staging.parent_path() / *setAside.begin();
        spoil(first);
        fs::remove_all(store().locate(remote(layout.repository, "v1")).repository);

        const size_t skipped = logs->count("skipping blob");
        expectSameBundle(pull(layout.repository, "v1", 2).baseURL);
        EXPECT_EQ(logs->count("skipping blob"), skipped) << "the second pull resumed from what the first set aside";
        EXPECT_TRUE(fs::exists(first)) << "removed before the second pull ran beside its removal";
        // A space check waits for what is held; once let go, for it to be gone.
        EXPECT_FALSE(ImageCacheManager::awaitBackgroundRemovals(std::chrono::milliseconds(50)));

        held.release();
        EXPECT_TRUE(ImageCacheManager::awaitBackgroundRemovals(std::chrono::seconds(20)));
        EXPECT_EQ(namesIn(staging.parent_path()), std::set<std::string>{});
    }
}

// Another pull that took the staging over once the first let go of it (the
// test here, holding the pull's lock from the first's sync of its content
// on) keeps it: the first neither sets it aside nor removes it, and it still
// vouches for every layer.
TEST_F(ArchiveLayoutRegistryTest, AStagingAnotherPullTookOverBeforeTheFirstSetItAsideStaysForIt) {
    LayerSize layers(32 * 1024);
    const std::string digest = push(source, "tests/taken", 2);
    const auto manifest = registry->pullManifest("tests/taken", "v1").first;
    const fs::path staging = stagingOf("tests/taken", digest);
    const fs::path repository = store().locate(remote("tests/taken", "v1")).repository;
    std::mutex mutex;
    std::optional<ImageBundle::Lock> taken;
    DurableFiles::setFailureForTesting([&](const fs::path& path) {
        std::lock_guard guard(mutex);
        if (taken || path.string().rfind(repository.string(), 0) != 0) return 0;
        FileDescriptor dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return 0;
        taken.emplace(dir.get(), ArchivedLayout::stagingArchiveName, ImageLockOperation::imagePull);
        try {
            taken->lock();
        } catch (const ImageLockError&) {
            taken.reset();  // the first pull still holds it
        }
        return 0;
    });
    pull("tests/taken", "v1", 2);
    DurableFiles::setFailureForTesting({});
    ASSERT_TRUE(taken) << "the staging was never free to take";
    EXPECT_EQ(namesIn(staging.parent_path()), std::set<std::string>{digest}) << "set aside under its new pull";

    // Let go: a pull of the image again takes every layer from it.
    taken.reset();
    fs::remove_all(repository);
    const size_t skipped = logs->count("skipping blob");
    expectSameBundle(pull("tests/taken", "v1", 2).baseURL);
    EXPECT_EQ(logs->count("skipping blob") - skipped, manifest.layers.size());
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(test::eventually([&] { return namesIn(staging.parent_path()).empty(); }, std::chrono::seconds(20)));
}

// A pull killed once it set its staging aside, before that was removed: its
// answer stands and the name was free already. What it set aside is never
// resumed from, and nothing but the sweep of the server's start removes it.
TEST_F(ArchiveLayoutRegistryTest, AStagingSetAsideByAKilledPullIsNeverResumedFromAndTheStartsSweepRemovesIt) {
    LayerSize layers(32 * 1024);
    const std::string digest = push(source, "tests/killed", 2);
    const fs::path staging = stagingOf("tests/killed", digest);
    const ImageStore::Location location = store().locate(remote("tests/killed", "v1"));

    // A real process, killed from its removal's thread.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PullStaging::setRemovalHookForTesting([] { ::raise(SIGKILL); });
        try {
            pull("tests/killed", "v1", 2);
        } catch (...) {
            ::_exit(2);
        }
        ::sleep(30);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the pull was not killed: " << status;
    EXPECT_FALSE(fs::exists(staging));
    expectSameBundle(location.tag);
    const std::set<std::string> left = namesIn(staging.parent_path());
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);

    spoil(staging.parent_path() / *left.begin());
    fs::remove_all(location.repository);
    const size_t skipped = logs->count("skipping blob");
    expectSameBundle(pull("tests/killed", "v1", 2).baseURL);
    EXPECT_EQ(logs->count("skipping blob"), skipped) << "the pull resumed from what the killed one set aside";
    // That pull's own staging goes behind it; the killed one's stays.
    EXPECT_TRUE(test::eventually([&] { return namesIn(staging.parent_path()) == left; }, std::chrono::seconds(20)))
        << testing::PrintToString(namesIn(staging.parent_path()));

    store().removeSetAsideStagings();
    EXPECT_EQ(namesIn(staging.parent_path()), std::set<std::string>{});
}

namespace {
// The archive's second descriptor for direct reads, or -1 where its file
// system has none.
FileDescriptor directReadsOf(const fs::path& file) {
    return FileDescriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
}
}  // namespace

// The arriving archive read in order while its layers are written out of
// order, in pieces, over what an earlier attempt left in the file; read
// through the page cache, through a direct descriptor in windows of whole
// written blocks with the rest the cache's way, and through one whose reads
// fail (as where direct reads need larger blocks), which the cache's way
// then stands in for.
TEST(ArrivingArchive, ReadsWaitForTheBytesTheyNeedAcrossLayers) {
  enum class Second { none, direct, refusing };
  for (const Second second : {Second::none, Second::direct, Second::refusing}) {
    const bool direct = second != Second::none;
    SCOPED_TRACE(second == Second::none ? "through the cache" : second == Second::direct ? "direct" : "refusing");
    tesk::test::TempDir tmp;
    const std::vector<uint64_t> sizes = {5000, 0, 3000, 7001};
    const std::string all = bytes(15001, 9);
    const fs::path file = tmp / "a.aar";
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::string stale(all.size(), '\xEE');
    ASSERT_EQ(::pwrite(fd.get(), stale.data(), stale.size(), 0), static_cast<ssize_t>(stale.size()));
    // A descriptor open for writing only refuses every read.
    const FileDescriptor directFd = second == Second::direct     ? directReadsOf(file)
                                    : second == Second::refusing ? FileDescriptor(::open(file.c_str(), O_WRONLY | O_CLOEXEC))
                                                                 : FileDescriptor();
    if (direct && !directFd) GTEST_SKIP() << tmp.path() << " has no direct reads";
    ArrivingArchive arriving(fd.get(), file.string(), sizes, directFd.get());

    std::string got;
    std::promise<void> reading;
    std::thread reader([&] {
        std::vector<uint8_t> piece(1234);
        reading.set_value();
        while (size_t n = arriving.read(piece.data(), piece.size())) got.append(reinterpret_cast<char*>(piece.data()), n);
    });
    reading.get_future().wait();
    // Each piece is told once it is in the file; the last layer first.
    const struct {
        size_t layer;
        uint64_t from, to;
    } writes[] = {{3, 0, 7001}, {0, 0, 100}, {0, 100, 4999}, {2, 0, 3000}, {0, 4999, 5000}, {1, 0, 0}};
    const uint64_t starts[] = {0, 5000, 5000, 8000};
    for (const auto& w : writes) {
        const uint64_t at = starts[w.layer] + w.from;
        ASSERT_EQ(::pwrite(fd.get(), all.data() + at, w.to - w.from, static_cast<off_t>(at)),
                  static_cast<ssize_t>(w.to - w.from));
        arriving.written(w.layer, w.to);
    }
    reader.join();
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all) << "the stream read bytes before they were written";
    EXPECT_FALSE(arriving.rewritten());
  }
}

// A direct window takes whole written blocks ahead of what was asked for:
// a new attempt at a layer the window reached taints the read as much as
// one at a layer read from.
TEST(ArrivingArchive, ALayerRestartedAfterAWindowReachedItTaintsTheRead) {
    tesk::test::TempDir tmp;
    const fs::path file = tmp / "a.aar";
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::string all = bytes(3 * 8192, 4);
    ASSERT_EQ(::pwrite(fd.get(), all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    const FileDescriptor directFd = directReadsOf(file);
    if (!directFd) GTEST_SKIP() << tmp.path() << " has no direct reads";
    ArrivingArchive arriving(fd.get(), file.string(), {8192, 8192, 8192}, directFd.get());
    arriving.complete(0);
    arriving.written(1, 8192);
    arriving.written(2, 100);
    std::vector<uint8_t> piece(100);
    ASSERT_EQ(arriving.read(piece.data(), piece.size()), piece.size());
    EXPECT_EQ(std::memcmp(piece.data(), all.data(), piece.size()), 0);
    // The window reached the whole blocks of layer 1, not the partial one
    // of layer 2.
    arriving.written(2, 0);
    EXPECT_FALSE(arriving.rewritten());
    arriving.written(1, 0);
    EXPECT_TRUE(arriving.rewritten()) << "a restart under bytes the window holds went unnoticed";
}

TEST(ArrivingArchive, AStopEndsTheWaitAndARestartedLayerAlreadyReadTaintsWhatWasRead) {
    tesk::test::TempDir tmp;
    const fs::path file = tmp / "a.aar";
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), 300), 0);
    ArrivingArchive arriving(fd.get(), file.string(), {100, 100, 100});
    arriving.complete(0);
    arriving.written(1, 50);
    std::vector<uint8_t> piece(150);
    ASSERT_EQ(arriving.read(piece.data(), 150), 150u);
    // A new attempt at a layer not read yet costs nothing; one at a layer
    // read from does.
    arriving.written(2, 0);
    EXPECT_FALSE(arriving.rewritten());
    arriving.written(1, 0);
    EXPECT_TRUE(arriving.rewritten());

    std::thread stopper([&] { arriving.stop(std::make_exception_ptr(std::runtime_error("layer failed"))); });
    try {
        arriving.read(piece.data(), 10);
        ADD_FAILURE() << "read past the written bytes";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "layer failed");
    }
    stopper.join();
}

// What was read of layers on the device leaves the page cache; what was not
// read, or is of a layer not on the device yet (its pages may be dirty),
// stays.
TEST(ArrivingArchive, WhatWasReadOfSyncedLayersLeavesThePageCache) {
    tesk::test::TempDir tmp;
    struct statfs volume {};
    ASSERT_EQ(::statfs(tmp.path().c_str(), &volume), 0);
    if (volume.f_type == TMPFS_MAGIC) GTEST_SKIP() << tmp.path() << " is in memory";
    // Layers of whole large folios, which the cache lets go of only whole.
    constexpr uint64_t layer = 4 << 20;
    const struct {
        const char* name;
        std::vector<size_t> synced;  // told before the reads
        uint64_t read;
        std::vector<size_t> syncedAfter;
        // Per layer, how much of it is expected out of the cache.
        std::vector<uint64_t> released;
    } cases[] = {
        {"all synced, all read", {0, 1, 2}, 3 * layer, {}, {layer, layer, layer}},
        {"synced once read", {}, layer + layer / 2, {0, 1}, {layer, layer / 2, 0}},
        {"read, none synced", {}, 3 * layer, {}, {0, 0, 0}},
        {"a layer before the synced ones not synced", {1, 2}, 3 * layer, {}, {0, 0, 0}},
        {"all synced, the last layer not read", {0, 1}, layer + layer / 2, {2}, {layer, layer / 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp / "a.aar";
        FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        const std::string all = bytes(3 * layer, 5);
        ASSERT_EQ(::pwrite(fd.get(), all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
        // Clean pages, which only the stream's advice makes leave.
        ASSERT_EQ(::fdatasync(fd.get()), 0);
        ASSERT_EQ(tesk::test::cachedPagesIn(fd.get(), 0, all.size()), all.size() / 4096);

        ArrivingArchive arriving(fd.get(), file.string(), {layer, layer, layer});
        for (size_t i = 0; i < 3; ++i) arriving.written(i, layer);
        for (size_t i : c.synced) arriving.synced(i);
        std::vector<uint8_t> piece(64 * 1024);
        std::string got;
        while (got.size() < c.read) {
            const size_t n = arriving.read(piece.data(), std::min<size_t>(piece.size(), c.read - got.size()));
            ASSERT_GT(n, 0u);
            got.append(reinterpret_cast<char*>(piece.data()), n);
        }
        EXPECT_TRUE(got == all.substr(0, c.read));
        for (size_t i : c.syncedAfter) arriving.synced(i);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(tesk::test::cachedPagesIn(fd.get(), i * layer, layer), (layer - c.released[i]) / 4096)
                << "layer " << i;
        }
    }
}

// Pulls through a proxy that holds or spoils the last layer, so that the
// extraction is seen to run before the last layer is in.
class ArchiveOverlapTest : public ArchiveLayoutRegistryTest {
protected:
    void SetUp() override {
        ArchiveLayoutRegistryTest::SetUp();
        // Blocks of zeros after the data, so that the extraction, which
        // reads a few blocks ahead of what it writes, can finish the first
        // files while the last layer is away.
        fs::resize_file(source / "disk.img", 32ull << 20);
        proxy = std::make_unique<tesk::test::FaultProxy>(harness.hostPort());
    }

    // Pushes the source in small layers; the last one's blob path.
    std::string pushSmall(const std::string& repository) {
        LayerSize layers(8 * 1024);
        digest = push(source, repository, 3);
        manifest = registry->pullManifest(repository, "v1").first;
        EXPECT_GE(manifest.layers.size(), 3u);
        return "/v2/" + repository + "/blobs/" + manifest.layers.back().digest;
    }

    // A client through the proxy whose retries wait for `beforeRetry`.
    std::shared_ptr<Registry> viaProxy(std::function<void()> beforeRetry = {}) {
        RegistrySettings settings;
        settings.requestTimeout = std::chrono::seconds(20);
        settings.transferIdleTimeout = std::chrono::seconds(20);
        settings.downloadRetries = 2;
        settings.sleep = [beforeRetry](std::chrono::nanoseconds, const std::shared_ptr<const CancellationToken>&) {
            if (beforeRetry) beforeRetry();
            return true;
        };
        auto via = std::make_shared<Registry>(proxy->url(), URLSession::shared(), "v2", settings);
        via->authenticate(std::nullopt, true);
        return via;
    }

    // The first bundle files extracted into the staging, as the source has them.
    bool extractionGotAhead(const std::string& repository) const {
        const fs::path extract = stagingOf(repository, digest) / ArchivedLayout::stagingExtractName;
        return test::eventually(
            [&] {
                return readFile(extract / "config.json").size() > 0 &&
                       readFile(extract / "disk-aux.img") == readFile(source / "disk-aux.img");
            },
            std::chrono::seconds(30));
    }

    std::unique_ptr<tesk::test::FaultProxy> proxy;
    std::string digest;
    OCI::Manifest manifest;
};

TEST_F(ArchiveOverlapTest, ExtractsWhileTheLastLayerIsHeldAndAKilledPullResumes) {
    const std::string last = pushSmall("tests/overlap");
    const fs::path release = root / "release";
    proxy->setRules({{{"method", "GET"}, {"path", last}, {"action", {{"hold_until", release.string()}}}}});
    auto via = viaProxy();
    const fs::path staging = stagingOf("tests/overlap", digest);

    // A real process, killed while its extraction runs ahead of the held layer.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            store().pull(*via, remote("tests/overlap", "v1"), {3, false, nullptr});
        } catch (...) {
        }
        ::_exit(3);
    }
    const bool ahead = extractionGotAhead("tests/overlap");
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    writeFile(release, "");
    ASSERT_TRUE(ahead) << "nothing was extracted before the last layer came";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_FALSE(fs::exists(staging / ArchivedLayout::markerName(manifest.layers, manifest.layers.size() - 1)));

    proxy->clearRules();
    ImageBundle resumed = store().pull(*via, remote("tests/overlap", "v1"), {3, false, nullptr});
    EXPECT_GE(logs->count("skipping blob sha256:"), 1u);
    expectSameBundle(resumed.baseURL);
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ArchiveOverlapTest, ALayerFoundBadAfterTheExtractionBeganLeavesNoImage) {
    const std::string last = pushSmall("tests/bad");
    proxy->setRules({{{"method", "GET"}, {"path", last}, {"action", {{"corrupt", true}}}}});
    bool ahead = false;
    auto via = viaProxy([&] { ahead = ahead || extractionGotAhead("tests/bad"); });
    try {
        store().pull(*via, remote("tests/bad", "v1"), {3, false, nullptr});
        ADD_FAILURE() << "a layer that fails its digest was pulled";
    } catch (const RegistryError& e) {
        EXPECT_EQ(e.kind(), RegistryError::Kind::digestMismatch) << e.errorMessage();
    }
    EXPECT_TRUE(ahead) << "the extraction had not begun when the layer was found bad";
    const fs::path content = store().locate(remote("tests/bad", "v1")).content(digest);
    EXPECT_FALSE(fs::exists(content / "disk.img"));
    EXPECT_FALSE(fs::exists(content / "disk-aux.img"));
    const fs::path staging = stagingOf("tests/bad", digest);
    EXPECT_FALSE(fs::exists(staging / ArchivedLayout::stagingExtractName));
    EXPECT_FALSE(fs::exists(staging / ArchivedLayout::markerName(manifest.layers, manifest.layers.size() - 1)));
}

// The first attempt's spoilt bytes reach the extraction before the retry
// brings the right ones: what it made is not the image's.
TEST_F(ArchiveOverlapTest, ARetriedLayerWhoseFirstBytesWereExtractedIsExtractedAgain) {
    const std::string last = pushSmall("tests/retried");
    proxy->setRules({{{"method", "GET"}, {"path", last}, {"times", 1}, {"action", {{"corrupt", true}}}}});
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> steps;
    ArchivedLayout::setPullStepHookForTesting([&](const std::string& step) {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(step);
        changed.notify_all();
    });
    auto via = viaProxy([&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return !steps.empty(); });
    });
    ImageBundle pulled = store().pull(*via, remote("tests/retried", "v1"), {3, false, nullptr});
    ArchivedLayout::setPullStepHookForTesting(nullptr);
    expectSameBundle(pulled.baseURL);
    EXPECT_EQ(steps, (std::vector<std::string>{"extracted", "extracting again"}));
}

// The start's sweep of set-aside stagings leaves an import's directory
// alone: what an import unpacks there bears the archive's names, which may
// look like a staging set aside.
TEST(PullStagingSweep, LeavesWhatAnImportUnpackedAtASetAsideName) {
    tesk::test::TempDir tmp;
    const fs::path unpacked = tmp / "import-0123456789abcdef" / "staging" / "rootfs" /
                              ("sha256:" + std::string(64, 'c') + ".removing-0123456789abcdef");
    fs::create_directories(unpacked);
    for (fs::path p = unpacked; p != tmp.path(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
    writeFile(unpacked / "passwd", "the archive's file");
    PullStaging::sweepSetAside(CheckedDirectory::openTop(tmp.path()));
    EXPECT_TRUE(fs::exists(unpacked / "passwd")) << "the sweep removed what an import unpacked";
}
