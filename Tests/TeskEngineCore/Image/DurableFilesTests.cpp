// What a pull, an import, a Save and a copy write is synced before the step
// that lists the image, and a failed sync fails the call with its own error
// and leaves nothing listed. The syncs are watched and failed through the
// test hook.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ImageStoreFixture.hpp"
#include "Support/RegistryHarness.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/Image/DiskIterator.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"
#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineCore/Image/PullSpaceStrategy.hpp"
#include "TeskEngineCore/Image/Registry/ChunkedLayout.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

// Watches every sync; fails those of files named `failing` with EIO.
class SyncWatch {
public:
    explicit SyncWatch(std::string failing = "", std::function<void(const fs::path&)> seen = {})
        : failing_(std::move(failing)), seen_(std::move(seen)) {
        DurableFiles::setFailureForTesting([this](const fs::path& path) {
            {
                std::lock_guard guard(mutex_);
                synced_.insert(path.lexically_normal());
            }
            if (seen_) seen_(path);
            return path.filename() == failing_ ? EIO : 0;
        });
    }
    ~SyncWatch() { DurableFiles::setFailureForTesting({}); }
    bool synced(const fs::path& path) {
        std::lock_guard guard(mutex_);
        return synced_.count(path.lexically_normal()) > 0;
    }

private:
    std::string failing_;
    std::function<void(const fs::path&)> seen_;
    std::mutex mutex_;
    std::set<fs::path> synced_;
};

class DurableFilesTest : public ImageStoreTest {
protected:
    // A small bundle with a sparse disk of a few data blocks.
    static void makeSource(const fs::path& dir) {
        makeBundle(dir, "src");
        fs::remove(dir / "disk.img");
        int fd = ::open((dir / "disk.img").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
        std::string data(64 << 10, 'd');
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 3 << 20), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }

    static bool listed(const std::string& image) {
        for (const auto& details : store().list()) {
            if (details.image == image) return true;
        }
        return false;
    }

    static void expectOwnError(const std::function<void()>& call, const std::string& file) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ImageDurabilityError& error) {
            EXPECT_EQ(error.error, EIO);
            EXPECT_EQ(fs::path(error.path).filename(), file);
            EXPECT_NE(std::string(error.what()).find("Input/output error"), std::string::npos) << error.what();
        }
    }
};

TEST_F(DurableFilesTest, PullSyncsEveryFileBeforeItsRenameAndTagAndFailsUnlistedWhenASyncFails) {
    RegistryHarness harness;
    auto registry = std::make_shared<Registry>(harness.url(), URLSession::shared(), "v2", RegistrySettings{});
    registry->authenticate(std::nullopt, true);
    const fs::path source = imageDir() / "source";
    makeSource(source);
    const ImageNameComponents remote(harness.hostPort() + "/tests/durable:v1");
    const std::string digest =
        store().push(store().bundle(source), *registry, remote, OCI::DiskFormat::compressed, {2, false, nullptr});
    const fs::path repository = imageDir() / harness.hostPort() / "tests/durable";
    const fs::path content = repository / digest, tag = repository / "v1";

    {
        // The content's files are synced before the tag exists, each once,
        // in the pull's own directory that becomes the content.
        auto isContent = [&](const fs::path& dir) {
            return dir.parent_path() == repository && dir.filename().string().rfind(digest, 0) == 0;
        };
        bool contentBeforeTag = true;
        std::map<std::string, int> syncs;
        SyncWatch watch("", [&](const fs::path& path) {
            if (isContent(path.parent_path())) {
                if (fs::exists(fs::symlink_status(tag))) contentBeforeTag = false;
                ++syncs[path.filename().string()];
            }
            if (isContent(path)) ++syncs["."];
            if (path == repository) ++syncs[".."];
        });
        store().pull(*registry, remote, {2, false, nullptr});
        EXPECT_TRUE(contentBeforeTag);
        EXPECT_EQ(syncs["disk.img"], 1);
        for (const char* file : {"config.json", "disk.img", "disk-aux.img", "metadata.json", ".", ".."}) {
            EXPECT_GE(syncs[file], 1) << file;
        }
        EXPECT_EQ(readText(content / "disk.img"), readText(source / "disk.img"));
    }

    store().remove(tag);
    ASSERT_FALSE(fs::exists(fs::symlink_status(tag)));
    {
        SyncWatch watch("disk.img");
        expectOwnError([&] { store().pull(*registry, remote, {2, false, nullptr}); }, "disk.img");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tag)));
    EXPECT_FALSE(listed(harness.hostPort() + "/tests/durable"));

    // Once the disk can be synced, the pull completes, and syncs the disk:
    // the unsynced content of the failed pull is not taken as stored.
    {
        bool diskSynced = false;
        SyncWatch watch("", [&](const fs::path& path) {
            diskSynced |= path.filename() == "disk.img" && path.parent_path().parent_path() == repository &&
                          path.parent_path().filename().string().rfind(digest, 0) == 0;
        });
        store().pull(*registry, remote, {2, false, nullptr});
        EXPECT_TRUE(diskSynced);
    }
    EXPECT_TRUE(fs::is_symlink(tag));
    EXPECT_EQ(readText(tag / "disk.img"), readText(source / "disk.img"));
}

// A chunk's marker lets the next pull skip it, so it must follow the sync
// of the chunk's bytes; and the kernel tells a failed write-back to one sync
// only, whichever chunk's bytes it lost, so after a failed sync no chunk
// vouches for itself. One chunk at a time, so that the k-th sync of the
// staged disk is chunk k's.
TEST_F(DurableFilesTest, EachChunkIsSyncedBeforeItsMarkerAndAFailedSyncTakesEveryMarkerBack) {
    struct SmallChunks {
        SmallChunks() { DiskIterator::setDefaultSettings({256 * 1024, 64 * 1024}); }
        ~SmallChunks() { DiskIterator::setDefaultSettings({}); }
    } smallChunks;
    const fs::path source = dataDir() / "source";
    makeBundle(source, "src");
    {
        // Incompressible data in most of 2 MiB: several chunks.
        std::mt19937_64 engine(5);
        std::string data(2 << 20, '\0');
        for (auto& c : data) c = static_cast<char>(engine());
        data.replace(768 << 10, 256 << 10, std::string(256 << 10, '\0'));
        std::ofstream(source / "disk.img", std::ios::binary | std::ios::trunc) << data;
    }
    const std::string sourceDisk = readText(source / "disk.img");

    RegistryHarness harness;
    auto registry = std::make_shared<Registry>(harness.url(), URLSession::shared(), "v2", RegistrySettings{});
    registry->authenticate(std::nullopt, true);
    const ImageNameComponents remote(harness.hostPort() + "/tests/chunks:v1");
    const std::string digest =
        store().push(store().bundle(source), *registry, remote, OCI::DiskFormat::compressed, {2, false, nullptr});
    const OCI::Manifest manifest = registry->pullManifest("tests/chunks", "v1").first;
    const auto ranges = ChunkedLayout::diskRanges(manifest.layers, sourceDisk.size());
    std::vector<std::string> markers;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    for (const auto& [index, range] : ranges) {
        markers.push_back(chunkMarkerName(manifest.layers[index].digest, range.offset));
        chunks.emplace_back(range.offset, range.length);
    }
    ASSERT_GE(chunks.size(), 4u);
    const fs::path staging = tmpDir() / harness.hostPort() / "tests/chunks" / digest;
    auto markersThere = [&] {
        std::vector<std::string> there;
        for (const auto& marker : markers) {
            if (fs::exists(staging / marker)) there.push_back(marker);
        }
        return there;
    };

    // Watches the staged disk's syncs: at the k-th, chunk k is written whole
    // and exactly the chunks before it have their markers.
    struct Watch {
        size_t syncs = 0;
        std::vector<std::string> faults;
    };
    auto pullWatched = [&](size_t failing, Watch& watch) {
        DurableFiles::setFailureForTesting([&](const fs::path& path) {
            if (path.lexically_normal() != (staging / "disk.img").lexically_normal()) return 0;
            const size_t k = watch.syncs++;
            if (k >= chunks.size()) {
                watch.faults.push_back("more syncs than chunks");
                return 0;
            }
            const std::vector<std::string> expected(markers.begin(), markers.begin() + k);
            if (markersThere() != expected) watch.faults.push_back("markers at sync " + std::to_string(k));
            const auto [offset, length] = chunks[k];
            if (readText(path).substr(offset, length) != sourceDisk.substr(offset, length)) {
                watch.faults.push_back("chunk " + std::to_string(k) + " not written before its sync");
            }
            return k == failing ? EIO : 0;
        });
        try {
            store().pull(*registry, remote, {1, false, nullptr});
        } catch (...) {
            DurableFiles::setFailureForTesting({});
            throw;
        }
        DurableFiles::setFailureForTesting({});
    };

    {
        Watch watch;
        expectOwnError([&] { pullWatched(2, watch); }, "disk.img");
        EXPECT_EQ(watch.syncs, 3u);
        EXPECT_EQ(watch.faults, std::vector<std::string>{});
        // The markers of the two chunks synced before are taken back.
        EXPECT_EQ(markersThere(), std::vector<std::string>{});
        EXPECT_FALSE(listed(harness.hostPort() + "/tests/chunks"));
    }
    {
        Watch watch;
        pullWatched(SIZE_MAX, watch);
        EXPECT_EQ(watch.syncs, chunks.size());
        EXPECT_EQ(watch.faults, std::vector<std::string>{});
    }
    EXPECT_EQ(readText(imageDir() / harness.hostPort() / "tests/chunks/v1/disk.img"), sourceDisk);
}

TEST_F(DurableFilesTest, ImportSyncsTheStagedFilesBeforeTheyMoveAndFailsUnlistedWhenASyncFails) {
    const fs::path source = dataDir() / "source";
    makeSource(source);
    const fs::path exported = dataDir() / "exported";
    testing::internal::CaptureStdout();
    ImageArchive::exportBundle(store().bundle(source), exported);
    testing::internal::GetCapturedStdout();
    const fs::path imported = imageDir() / "imported";

    {
        SyncWatch watch("disk.img");
        testing::internal::CaptureStdout();
        expectOwnError([&] { ImageArchive::importBundle(store().bundle(imported), exported); }, "disk.img");
        testing::internal::GetCapturedStdout();
    }
    EXPECT_FALSE(fs::exists(imported / "disk.img"));
    EXPECT_FALSE(listed("imported"));

    // The staged files are synced before they are moved: the last move
    // makes the bundle listed.
    bool stagedBeforeMove = false;
    SyncWatch watch("", [&](const fs::path& path) {
        if (path.filename() == "disk.img" && path.parent_path() != imported) {
            stagedBeforeMove = !fs::exists(imported / "disk.img");
        }
    });
    testing::internal::CaptureStdout();
    ImageArchive::importBundle(store().bundle(imported), exported);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stagedBeforeMove);
    EXPECT_TRUE(watch.synced(imported));
    EXPECT_TRUE(watch.synced(imageDir()));
    EXPECT_TRUE(listed("imported"));
}

TEST_F(DurableFilesTest, CopyAndSaveFailUnlistedWhenASyncFails) {
    makeTagged("host/a", digest('a'), {"v1"});
    {
        SyncWatch watch("disk.img");
        expectOwnError([&] {
            store().copy(store().locate(ImageNameComponents("host/a:v1")), store().locate(ImageNameComponents("host/b:v1")));
        }, "disk.img");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(imageDir() / "host/b/v1")));
    EXPECT_FALSE(listed("host/b"));

    const fs::path vmDir = makeMachine("vm1");
    writeText(vmDir / "disk.img", "disk");
    ImageBundle saved = store().bundle(imageDir() / "saved");
    {
        SyncWatch watch("disk.img");
        expectOwnError([&] { saved.saveFromMachine(vmDir); }, "disk.img");
    }
    // The configuration, which completes the bundle, never came.
    EXPECT_FALSE(fs::exists(saved.configURL()));
    EXPECT_FALSE(listed("saved"));

    ImageBundle again = store().bundle(imageDir() / "saved-again");
    SyncWatch watch;
    again.saveFromMachine(vmDir);
    EXPECT_TRUE(watch.synced(again.diskURL()));
    EXPECT_TRUE(watch.synced(again.configURL()));
    EXPECT_TRUE(watch.synced(imageDir()));
    EXPECT_TRUE(listed("saved-again"));
}

// Each directory a call makes on the way to a new image has its entry synced
// in the directory above before the call returns: otherwise a crash after a
// finished call can lose the repository with the image listed in it.
TEST_F(DurableFilesTest, NewDirectoriesOnTheWayAreSyncedInTheirParentsBeforeTheImageIsListed) {
    RegistryHarness harness;
    auto registry = std::make_shared<Registry>(harness.url(), URLSession::shared(), "v2", RegistrySettings{});
    registry->authenticate(std::nullopt, true);
    const fs::path source = dataDir() / "source";
    makeSource(source);
    const ImageNameComponents remote(harness.hostPort() + "/chain/durable:v1");
    store().push(store().bundle(source), *registry, remote, OCI::DiskFormat::compressed, {2, false, nullptr});
    const fs::path exported = dataDir() / "exported";
    testing::internal::CaptureStdout();
    ImageArchive::exportBundle(store().bundle(source), exported);
    testing::internal::GetCapturedStdout();
    makeTagged("host/a", digest('a'), {"v1"});
    const fs::path vmDir = makeMachine("vm1");
    writeText(vmDir / "disk.img", "disk");

    struct Case {
        const char* name;
        // The new directories below the image directory, outermost first,
        // and the entry that lists the image.
        std::vector<fs::path> made;
        fs::path listing;
        std::function<void()> call;
    };
    const std::string host = harness.hostPort();
    const std::vector<Case> cases = {
        {"pull", {host, host + "/chain", host + "/chain/durable"}, host + "/chain/durable/v1",
         [&] { store().pull(*registry, remote, {2, false, nullptr}); }},
        {"import", {"imports", "imports/deep", "imports/deep/one"}, "imports/deep/one/disk.img",
         [&] {
             testing::internal::CaptureStdout();
             ImageArchive::importBundle(store().bundle(imageDir() / "imports/deep/one"), exported);
             testing::internal::GetCapturedStdout();
         }},
        {"save", {"saves", "saves/deep", "saves/deep/one"}, "saves/deep/one/config.json",
         [&] { store().bundle(imageDir() / "saves/deep/one").saveFromMachine(vmDir); }},
        {"copy", {"copies", "copies/deep"}, "copies/deep/v1",
         [&] {
             store().copy(store().locate(ImageNameComponents("host/a:v1")),
                          store().locate(ImageNameComponents("copies/deep:v1")));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path listing = imageDir() / c.listing;
        std::set<fs::path> syncedAbove;
        SyncWatch watch("", [&](const fs::path& path) {
            for (const auto& made : c.made) {
                const fs::path dir = imageDir() / made;
                if (path.lexically_normal() == dir.parent_path() && fs::is_directory(dir)) syncedAbove.insert(made);
            }
        });
        c.call();
        EXPECT_TRUE(fs::exists(fs::symlink_status(listing)));
        for (const auto& made : c.made) EXPECT_EQ(syncedAbove.count(made), 1u) << made;
    }
}

}  // namespace
}  // namespace tesk::test
