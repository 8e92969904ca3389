/*
 * Checks how many bytes each operation asks for and how the image cache makes room for them. The
 * strategy tests compare computed requirements with worked figures; the cache tests pass a
 * requirement to the manager and look at which directories survive. SimulatedVolume replaces the
 * readings of the real disk through global hooks, so a test states sizes in GiB while its files
 * stay tiny, and removing a directory raises the free space the manager reads next. It has to be
 * alive while the manager works, one at a time. Child processes running flock play the other users
 * of the store.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "ImageStoreFixture.hpp"
#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "Support/CapturedLog.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/Image/PullSpaceStrategy.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t GiB = 1ull << 30;

// Hands back the stated figure, so a capacity test can sit exactly on a boundary or one byte
// beside it.
struct FixedStrategy : EnsureSpaceStrategy {
    explicit FixedStrategy(uint64_t bytes) : bytes(bytes) {}
    uint64_t computeRequiredSpace() const override { return bytes; }
    uint64_t bytes;
};

// A volume of stated size whose free space grows by the stated size of
// every directory that disappears from it.
class SimulatedVolume {
public:
    SimulatedVolume(uint64_t total, uint64_t available) : total_(total), available_(available) {
        // The hooks hold a pointer to this object, so it must stay in place until the destructor
        // clears them.
        SpaceReadings::setHooks(
            [this](const fs::path& p) { return sizeOf(p); },
            [this](const fs::path&) {
                std::lock_guard guard(mutex_);
                uint64_t freed = 0;
                for (const auto& [path, size] : sizes_) {
                    // Worked out afresh at each reading. With 0 available and two of three 10 GiB
                    // directories gone, the reading is 20 GiB. A path given a size but never
                    // created also counts as freed, so tests that read free space create the
                    // directory first. symlink_status keeps a dangling link from counting as gone.
                    if (!fs::exists(fs::symlink_status(path))) freed += size;
                }
                return available_ + freed;
            },
            [this](const fs::path&) { return total_; });
    }
    ~SimulatedVolume() { SpaceReadings::setHooks({}, {}, {}); }

    void setSize(const fs::path& path, uint64_t size) {
        std::lock_guard guard(mutex_);
        sizes_[path] = size;
    }

private:
    uint64_t sizeOf(const fs::path& path) {
        std::lock_guard guard(mutex_);
        auto it = sizes_.find(path);
        // A path without a stated size reports what it really occupies on disk.
        return it == sizes_.end() ? getAllocatedSize(path) : it->second;
    }

    // Guards sizes_, since readings can come from another thread than the test's, as in the
    // lock-waiting test below.
    std::mutex mutex_;
    uint64_t total_, available_;
    std::map<fs::path, uint64_t> sizes_;
};

void setAccessTime(const fs::path& path, time_t seconds) {
    // Sets access and modification time alike, in whole seconds. The eviction tests call it after
    // filling a directory, because adding entries changes the directory's times again.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

OCI::Manifest manifestWith(std::map<std::string, std::string> annotations, std::vector<OCI::Descriptor> layers = {}) {
    OCI::Manifest manifest;
    manifest.annotations = std::move(annotations);
    manifest.layers = std::move(layers);
    return manifest;
}

class ImageCacheManagerTest : public ImageStoreTest {};

TEST(SpaceStrategy, RequirementsFollowTheirFormulas) {
    struct Case {
        const char* what;
        uint64_t expected;
        std::function<uint64_t()> compute;
    };
    SimulatedVolume volume(1000 * GiB, 1000 * GiB);
    TempDir dir;
    // "bundle" is never created; its stated size is all the strategies read.
    volume.setSize(dir / "bundle", 100 * GiB);
    volume.setSize(dir / "import", 20 * GiB);
    fs::create_directories(dir / "import");
    fs::create_directories(dir / "exported");
    // Of the three figures, only diskUsage shows in the expected result of 1000 bytes plus 5 GiB.
    test::writeFile(dir / "exported/manifest.json", "{\"diskSizeFull\":10,\"diskSizeArchived\":5,\"diskUsage\":1000}");

    // The resize case shows the units: current size in bytes, new size in GiB, then bytes to add
    // on top, so 100 - 60 + 5 = 45 GiB. A machine from a 100 GiB image needs that size plus 5 GiB.
    // The lambdas put the work off until the loop, so a failure there carries the name of its
    // case.
    const Case cases[] = {
        {"chunked push, concurrency 4", 8388608000ull, [] { return CompressionPushStrategy(4).computeRequiredSpace(); }},
        {"archived push of 100 GiB", 110 * GiB, [&] { return ArchivePushStrategy(dir / "bundle").computeRequiredSpace(); }},
        {"resize 60 GiB to 100 GiB", 45 * GiB,
         [] { return VirtualMachineResizeStrategy(60 * GiB, 100, 5 * GiB).computeRequiredSpace(); }},
        {"import without manifest", 45 * GiB, [&] { return ArchiveImportStrategy(dir / "import").computeRequiredSpace(); }},
        {"import with manifest", 1000 + 5 * GiB,
         [&] { return ArchiveImportStrategy(dir / "exported").computeRequiredSpace(); }},
        {"machine from image", 105 * GiB, [&] { return VirtualMachineRunStrategy(dir / "bundle").computeRequiredSpace(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.compute(), c.expected);
    }
}

TEST(SpaceStrategy, OutOfRangeSizesAreRefusedNotWrapped) {
    // Shrinking from 60 to 50 GiB would take the unsigned difference below zero and wrap to a huge
    // number.
    EXPECT_THROW(VirtualMachineResizeStrategy(60 * GiB, 50, 0).computeRequiredSpace(), SpaceStrategyError);
    // 2^34 GiB is 2^64 bytes, one more than uint64_t can hold.
    EXPECT_THROW(VirtualMachineResizeStrategy(0, 1ull << 34, 0).computeRequiredSpace(), SpaceStrategyError);
    // One GiB less does fit as a size, so here it is the addition of the third argument that
    // overflows.
    EXPECT_THROW(VirtualMachineResizeStrategy(0, (1ull << 34) - 1, ~0ull).computeRequiredSpace(), SpaceStrategyError);
    // The largest count overflows when multiplied into bytes, and a negative count has no meaning
    // as a size.
    EXPECT_THROW(CompressionPushStrategy(INT64_MAX).computeRequiredSpace(), SpaceStrategyError);
    EXPECT_THROW(CompressionPushStrategy(-2).computeRequiredSpace(), SpaceStrategyError);
}

TEST(SpaceStrategy, PullRequirementsComeFromTheManifest) {
    TempDir dir;
    test::writeFile(dir / "disk.img", "");
    auto chunked = manifestWith({{ImageAnnotation::diskSizeUsage, "1000"}});
    EXPECT_EQ(CompressionPullStrategy(chunked, dir / "disk.img").computeRequiredSpace(), 1000 + 5 * GiB);

    // The value must be digits from end to end: nothing at all, a trailing letter, a leading space
    // and a plus sign are each refused. The error is the one for an absent annotation, so a
    // malformed value is not quietly read as 0 or 12.
    for (const char* bad : {"", "12x", " 12", "+5"}) {
        SCOPED_TRACE(bad);
        try {
            CompressionPullStrategy(manifestWith({{ImageAnnotation::diskSizeUsage, bad}}), dir / "disk.img")
                .computeRequiredSpace();
            FAIL();
        } catch (const OCIError& error) {
            EXPECT_EQ(error.errorMessage(), "Missing annotation: com.brenlow.tesk-engine.disk-size.usage");
        }
    }

    OCI::Descriptor done{"sha256:" + std::string(64, '1'), OCI::MediaType::imageArchiveLayer, 700, std::nullopt};
    OCI::Descriptor todo{"sha256:" + std::string(64, '2'), OCI::MediaType::imageArchiveLayer, 300, std::nullopt};
    // An empty file named after the digest marks a layer as done, so its 700 bytes drop out: 300
    // for the other layer plus 50 from the annotation makes 350.
    test::writeFile(dir / done.digest, "");
    auto archived = manifestWith({{ImageAnnotation::legacyDiskSizeArchived, "50"}}, {done, todo});
    EXPECT_EQ(ArchivePullStrategy(archived, dir.path(), dir.path(), {}).computeRequiredSpace(), 350u);
    // Once present, the usage figure takes the place of the archived one: 300 + 80 = 380, not 430.
    archived.annotations[ImageAnnotation::legacyDiskSizeUsage] = "80";
    EXPECT_EQ(ArchivePullStrategy(archived, dir.path(), dir.path(), {}).computeRequiredSpace(), 380u);

    test::writeFile(dir / todo.digest, "");
    // With both layers marked nothing more is needed, and the absent size annotations do not
    // matter.
    EXPECT_EQ(ArchivePullStrategy(manifestWith({}, {done, todo}), dir.path(), dir.path(), {}).computeRequiredSpace(), 0u);
    // Naming disk.img in the last argument changes that: the same manifest without size
    // annotations now throws where it gave 0 above.
    EXPECT_THROW(ArchivePullStrategy(manifestWith({}, {done, todo}), dir.path(), dir.path(), {"disk.img"}).computeRequiredSpace(),
                 OCIError);
}

TEST(SpaceStrategy, ArchivedPullCountsEachCopyOfARepeatedLayerByItsOwnMarker) {
    // Layers of zeros repeat: the pull marks the second copy "digest.1".
    TempDir dir;
    OCI::Descriptor zeros{"sha256:" + std::string(64, '0'), OCI::MediaType::imageArchiveLayer, 400, std::nullopt};
    auto archived = manifestWith({{ImageAnnotation::legacyDiskSizeArchived, "10"}}, {zeros, zeros});
    test::writeFile(dir / zeros.digest, "");  // only the first copy is done
    // 400 for the unmarked second copy plus 10 from the annotation. Looking up the digest alone
    // would take both copies for done and ask for nothing.
    EXPECT_EQ(ArchivePullStrategy(archived, dir.path(), dir.path(), {}).computeRequiredSpace(), 410u);
    test::writeFile(dir / (zeros.digest + ".1"), "");
    // With the second marker in place, the annotation's 10 bytes drop out as well.
    EXPECT_EQ(ArchivePullStrategy(archived, dir.path(), dir.path(), {}).computeRequiredSpace(), 0u);
}

TEST_F(ImageCacheManagerTest, TotalAndAvailableCapacityBoundaries) {
    ImageCacheManager manager = cacheManager();
    {
        SimulatedVolume volume(100 * GiB, 10 * GiB);
        try {
            // A requirement equal to the whole volume is already refused. This check comes before
            // the lock is taken, so no lock file appears.
            manager.ensureAvailableSpaceFor(FixedStrategy(100 * GiB), true);
            FAIL();
        } catch (const ImageBundleError& error) {
            EXPECT_EQ(error.errorMessage(), "Insufficient total space: 100.0G required, 100.0G total");
        }
        EXPECT_FALSE(fs::exists(manager.cleanupLockURL()));

        // Here equality is enough: 10 GiB wanted and 10 GiB free passes. The lock file is made
        // even though nothing has to be evicted.
        EXPECT_NO_THROW(manager.ensureAvailableSpaceFor(FixedStrategy(10 * GiB), false));
        EXPECT_TRUE(fs::exists(manager.cleanupLockURL()));
    }
    {
        SimulatedVolume volume(100 * GiB, 10 * GiB);
        makeBundle(imageDir() / "kept");
        volume.setSize(imageDir() / "kept", 50 * GiB);
        try {
            // One byte under the total gets past the first check and fails the second. With false
            // as the second argument nothing may be evicted, so the 50 GiB image stays and the
            // error reports the 10 GiB that were free.
            manager.ensureAvailableSpaceFor(FixedStrategy(100 * GiB - 1), false);
            FAIL();
        } catch (const ImageBundleError& error) {
            EXPECT_EQ(error.kind, ImageBundleError::Kind::insufficientSpace);
            EXPECT_EQ(error.other, 10 * GiB);
        }
        EXPECT_TRUE(fs::exists(imageDir() / "kept"));
        EXPECT_EQ(manager.capacity(), 10 * GiB);
    }
}

TEST_F(ImageCacheManagerTest, EvictionRemovesOldestImagesAgainstTheWholeRequirement) {
    struct Case {
        uint64_t required, available;
        std::vector<std::string> removed;
    };
    // The images are 10 GiB each. In the first case, removing old and middle frees 20, which
    // covers 15, so new stays. In the second, the volume is only 5 GiB short and one image would
    // do, but the amount freed is held against the full 25, so 10 and 20 are not enough and the
    // third goes too.
    const Case cases[] = {
        {15 * GiB, 0, {"old", "middle"}},
        {25 * GiB, 20 * GiB, {"old", "middle", "new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.required);
        clean();
        SimulatedVolume volume(1000 * GiB, c.available);
        // The map's order by name (middle, new, old) differs from the order by age, so the access
        // times set below are what decides.
        std::map<std::string, fs::path> images = {
            {"old", makeTagged("host/a", digest('a'), {"latest"})},
            {"middle", imageDir() / "saved"},
            {"new", makeTagged("host/b", digest('b'), {"latest"})},
        };
        makeBundle(images["middle"]);
        setAccessTime(images["old"], 1000000);
        setAccessTime(images["middle"], 2000000);
        setAccessTime(images["new"], 3000000);
        for (const auto& [name, path] : images) volume.setSize(path, 10 * GiB);

        cacheManager().ensureAvailableSpaceFor(FixedStrategy(c.required), true);
        for (const auto& [name, path] : images) {
            bool expectRemoved = std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
            // Checks both directions: the listed images are gone and the others are still there.
            EXPECT_EQ(fs::exists(path), !expectRemoved) << name;
        }
        // The tag of the evicted content and its now empty directories went.
        EXPECT_FALSE(fs::exists(fs::symlink_status(imageDir() / "host/a/latest")));
        EXPECT_FALSE(fs::exists(imageDir() / "host/a"));
        // Clearing away empty parents stops at the image directory itself.
        EXPECT_TRUE(fs::exists(imageDir()));
    }
}

TEST_F(ImageCacheManagerTest, IncompleteDirectoriesAndLiveTagsSurviveEviction) {
    SimulatedVolume volume(1000 * GiB, 0);
    fs::path live = makeTagged("host/live", digest('c'), {"latest"});
    setAccessTime(live, 5000000);
    makeBundle(imageDir() / "incomplete", "i", "metadata.json");
    // The oldest time of all, so age alone would make this directory the first to go. It has no
    // metadata.json and is therefore no whole image, which keeps it out of the candidates.
    setAccessTime(imageDir() / "incomplete", 1);
    volume.setSize(live, 10 * GiB);

    // The one candidate frees 10 of the 20 GiB needed, so the call throws. The removal is not
    // undone, and the image is gone although the request failed.
    EXPECT_THROW(cacheManager().ensureAvailableSpaceFor(FixedStrategy(20 * GiB), true), ImageBundleError);
    EXPECT_TRUE(fs::exists(imageDir() / "incomplete/disk.img"));
    EXPECT_FALSE(fs::exists(live));
}

TEST_F(ImageCacheManagerTest, StagingDirectoriesInUseByAnotherProcessAreNeverRemoved) {
    SimulatedVolume volume(1000 * GiB, 0);
    fs::path lockedPull = tmpDir() / "host/img" / digest('a');
    fs::path idlePull = tmpDir() / "host/other" / digest('b');
    fs::path lockedImport = tmpDir() / "import-staging";
    // A running pull's staging that the machine user renamed to an
    // import's name: its own lock still counts.
    fs::path renamedPull = tmpDir() / "import-zzzz0000";
    fs::path markersOnly = tmpDir() / "host/marks" / digest('c');
    writeText(lockedPull / "disk.img", "partial");
    writeText(idlePull / "disk.img", "partial");
    // An unlocked pull with a partial disk and a finished-layer marker: the one staging directory
    // here that may be removed.
    writeText(idlePull / digest('d'), "");
    writeText(lockedImport / "disk.img", "partial");
    writeText(renamedPull / "disk.img", "partial");
    // Holds no disk.img. It is left alone although no process has it locked.
    writeText(markersOnly / "config.json", "{}");
    writeText(markersOnly / digest('e'), "");
    volume.setSize(idlePull, 3 * GiB);

    // The two kinds of staging are locked differently: a pull locks the disk.img inside, an import
    // locks the directory itself. The third child holds a pull's lock in a directory with an
    // import's name, so going by the name alone would look for the wrong lock.
    ChildProcess pull({"/usr/bin/flock", "-x", (lockedPull / "disk.img").string(), "-c", "echo locked; sleep 60"});
    ChildProcess import({"/usr/bin/flock", "-x", lockedImport.string(), "-c", "echo locked; sleep 60"});
    ChildProcess renamed({"/usr/bin/flock", "-x", (renamedPull / "disk.img").string(), "-c", "echo locked; sleep 60"});
    ASSERT_TRUE(pull.waitForStdout("locked", std::chrono::seconds(10)));
    ASSERT_TRUE(import.waitForStdout("locked", std::chrono::seconds(10)));
    ASSERT_TRUE(renamed.waitForStdout("locked", std::chrono::seconds(10)));

    // Even a requirement far beyond everything leaves the locked ones.
    EXPECT_EQ(cacheManager().free(500 * GiB), 3 * GiB);
    EXPECT_TRUE(fs::exists(lockedPull / "disk.img"));
    EXPECT_TRUE(fs::exists(lockedImport / "disk.img"));
    EXPECT_TRUE(fs::exists(renamedPull / "disk.img")) << "a running pull's renamed staging was removed";
    EXPECT_TRUE(fs::exists(markersOnly / "config.json"));
    EXPECT_FALSE(fs::exists(idlePull));
    // The parent left empty goes as well, but the staging root remains.
    EXPECT_FALSE(fs::exists(tmpDir() / "host/other"));
    EXPECT_TRUE(fs::exists(tmpDir()));
}

// Under a root server with a machine user, eviction runs under that user's
// identity, while a pull's staging is root's own (0700): each directory is
// walked and removed under its owner's side, so root's staging goes too, the
// user's goes, and a link the user planted still leads nowhere.
TEST_F(ImageCacheManagerTest, AsRootEvictionUnderTheMachineUsersIdentityRemovesEachOwnersStaging) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    SystemUser user("teskevict");
    ASSERT_TRUE(user.ok());
    const auto identity = FileSystemIdentity::ofUser(user.name());
    ASSERT_TRUE(identity);
    TempDir store("tesk-evict");
    ::chmod(store.path().c_str(), 0755);
    const StoreDirectories dirs{.image = store / "image", .tmp = store / "tmp", .data = store / "data"};
    for (const auto& d : {dirs.image, dirs.tmp, dirs.data}) {
        fs::create_directories(d);
        // Owned by root with the user's group and mode 0770, so the user can create entries of
        // their own beside root's.
        ASSERT_EQ(::chown(d.c_str(), 0, user.gid()), 0);
        ::chmod(d.c_str(), 0770);
    }
    const fs::path rootsStaging = dirs.tmp / "host" / "img" / digest('a');
    writeText(rootsStaging / "disk.img", "root's partial pull");
    // Closes each level from the digest directory up to "host" and stops short of dirs.tmp, which
    // the user must still be able to enter. Under the user's identity alone none of this could be
    // opened.
    for (fs::path p = rootsStaging; p != dirs.tmp; p = p.parent_path()) ::chmod(p.c_str(), 0700);
    TempDir outside("tesk-evict-decoy");
    writeText(outside / "decoy" / "disk.img", "root's decoy");
    ::chmod((outside / "decoy").c_str(), 0700);
    // Run as the user, so that the directories belong to them. The arguments arrive as $1 to $3:
    // the staging root, the digest and the decoy. The decoy holds a disk.img, so following the
    // link would find what looks like staging.
    runAs(user, "mkdir -p \"$1/user/img/$2\" && echo partial > \"$1/user/img/$2/disk.img\" && ln -s \"$3\" \"$1/link\"",
          {dirs.tmp.string(), digest('b'), (outside / "decoy").string()});

    SimulatedVolume volume(1000 * GiB, 0);
    ImageCacheManager manager(dirs, TeskEngineCoreLogger::shared().logger());
    {
        // The identity is given up at the end of this block, because the checks after it read
        // directories only root can open.
        ActingAs asMachineUser(identity);
        EXPECT_NO_THROW(manager.free(500 * GiB));
    }
    EXPECT_FALSE(fs::exists(rootsStaging)) << "root's staging was left";
    EXPECT_FALSE(fs::exists(dirs.tmp / "user" / "img" / digest('b'))) << "the user's staging was left";
    EXPECT_EQ(readText(outside / "decoy" / "disk.img"), "root's decoy");
    // The link itself stays too; it is neither followed nor removed.
    EXPECT_TRUE(fs::is_symlink(dirs.tmp / "link"));
}

TEST_F(ImageCacheManagerTest, RootHandsTheLockFileToTheMachineUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    SimulatedVolume volume(100 * GiB, 50 * GiB);
    ImageCacheManager manager = cacheManager("nobody");
    manager.ensureAvailableSpaceFor(FixedStrategy(GiB), false);
    struct stat st {};
    ASSERT_EQ(::stat(manager.cleanupLockURL().c_str(), &st), 0);
    // 65534 is the usual uid and gid of nobody on Linux. The file gets both.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);

    // Removed so that the next call has to create the lock file again and look up its owner.
    fs::remove(manager.cleanupLockURL());
    try {
        cacheManager("no-such-user-here").ensureAvailableSpaceFor(FixedStrategy(GiB), false);
        FAIL();
    } catch (const CacheLockError& error) {
        EXPECT_EQ(error.errorMessage(),
                  "Failed to get uid and gid for cache cleanup: " + manager.cleanupLockURL().string());
    }
}

// While another process holds the cache lock the space check waits, says
// so once after a second, naming the file, and ends when the lock is let go
// or when its call is cancelled, whichever comes first.
TEST_F(ImageCacheManagerTest, SpaceCheckWaitsForTheCacheLockOfAnotherProcess) {
    SimulatedVolume volume(100 * GiB, 50 * GiB);
    ScopedCapturedLog log;
    struct Case {
        const char* what;
        bool cancel;  // else the holder lets go
    };
    for (const Case& c : {Case{"let go", false}, Case{"cancelled", true}}) {
        SCOPED_TRACE(c.what);
        auto token = std::make_shared<CancellationToken>();
        const ImageCacheManager manager = cacheManager().cancelledBy(token);
        writeText(manager.cleanupLockURL(), "");
        // The shell keeps the lock until a line arrives on its standard input, so the test decides
        // when it is let go.
        ChildProcess holder({"/usr/bin/flock", "-x", manager.cleanupLockURL().string(), "-c", "echo locked; read line"});
        ASSERT_TRUE(holder.waitForStdout("locked", std::chrono::seconds(10)));

        const std::string waiting =
            "The image cache is locked by another process: waiting for " + manager.cleanupLockURL().string();
        auto told = [&] {
            auto notices = log.handler->messages(LogLevel::notice);
            return std::count(notices.begin(), notices.end(), waiting);
        };
        // The captured log is shared by both rounds and the message is the same if the path is, so
        // notices are counted from here.
        const auto before = told();
        std::atomic<bool> done{false};
        std::atomic<bool> cancelled{false};
        // The call blocks, so it runs on a thread of its own. done is set last, after cancelled,
        // so whoever sees done can rely on the other flag.
        std::thread check([&] {
            try {
                manager.ensureAvailableSpaceFor(FixedStrategy(GiB), false);
            } catch (const CancellationError&) {
                cancelled = true;
            }
            done = true;
        });
        // Still waiting once it says so...
        EXPECT_TRUE(eventually([&] { return told() > before || done.load(); }, std::chrono::seconds(10)));
        // Taken before the lock is released or the token cancelled; afterwards, being done is
        // expected.
        const bool finishedEarly = done.load();
        auto letGo = [&] {
            holder.writeStdin("go\n");
            holder.closeStdin();
        };
        if (c.cancel) {
            token->cancel();
        } else {
            letGo();
        }
        // ...and done once it may go: the cancelled one while the lock is held.
        EXPECT_TRUE(eventually([&] { return done.load(); }, std::chrono::seconds(10)));
        // In the cancelled round the holder is let go only now, so the call above had to end while
        // the lock was still taken.
        if (c.cancel) letGo();
        // The checks before this line are EXPECT and not ASSERT: returning with the thread still
        // joinable would terminate the process.
        check.join();
        EXPECT_FALSE(finishedEarly);
        EXPECT_EQ(told(), before + 1) << "said once";
        EXPECT_EQ(cancelled.load(), c.cancel);
        ASSERT_TRUE(holder.wait(std::chrono::seconds(10)));
    }
}

}  // namespace
}  // namespace tesk::test
