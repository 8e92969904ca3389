// Root's image export and import with a machine user, against that user
// swapping the place root named for a link to a decoy of root's, making it
// (and the import's lock directory) first, or linking a directory above it
// to one of root's: the decoy never changes, nothing of it reaches the
// store, no call hangs, and every export that said it succeeded left a
// whole archive.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include "CLITestSupport.hpp"
#include "Support/SwapLoop.hpp"
#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stored image whose disk carries `text`, with a hole after it.
void makeImage(const fs::path& dir, const std::string& text) {
    fs::create_directories(dir);
    writeFile(dir / "config.json", ImageConfiguration().encoded());
    writeFile(dir / "metadata.json", ImageMetadata({1, 2, 3, 4}, ImageMetadata::newMachineIdentifier()).encoded());
    writeFile(dir / "disk-aux.img", "aux " + text);
    writeFile(dir / "disk.img", text + std::string(1 << 20, 'd'));
    fs::resize_file(dir / "disk.img", 8 << 20);
}

// The archive's disk, unpacked; "" when it does not unpack whole.
std::string unpackedDisk(const fs::path& archive, const fs::path& scratch) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch);
    try {
        FileDescriptor fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + archive.string());
        ImageArchive::extract(fd.get(), archive, CheckedDirectory::openTop(scratch));
    } catch (const std::exception& e) {
        ADD_FAILURE() << archive << ": " << e.what();
        return "";
    }
    return readFile(scratch / "disk.img");
}

TEST(CLIArchiveSwap, AsRootExportAndImportReachOnlyThePlaceRootNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    RootHomeWithUser root("teskarc", "tesk-archive-swap");
    ASSERT_TRUE(root.ready());
    auto& [user, home, asRoot, server] = root;
    const fs::path engine = home.dataHome() / "tesk";
    const fs::path images = engine / "image", tmp = engine / "tmp";
    const std::string baseText = "the machine user's own image";
    // Brought in as a user would: root's import of an export, which leaves
    // it the machine user's.
    makeImage(home.path() / "base", baseText);
    ImageArchive::exportBundle(ImageBundle(home.path() / "base"), home.path() / "base.export");
    {
        auto imported = home.run({"image", "import", (home.path() / "base.export").string(), "base"}, asRoot);
        ASSERT_EQ(imported.status, 0) << imported.err;
    }

    // Root's: a decoy tree and, in it, an exported image whose disk holds a
    // secret, all in a root-only directory.
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0700);
    Decoy decoy(outside / "decoy");
    const std::string secret = "cm9vdCdzIHNlY3JldCBkaXNr";
    makeImage(outside / "secret-image", secret);
    const fs::path secretExport = decoy.path() / "export";
    ImageArchive::exportBundle(ImageBundle(outside / "secret-image"), secretExport);
    for (const auto& e : fs::directory_iterator(secretExport)) ::chmod(e.path().c_str(), 0600);
    const std::string before = treeFingerprint(outside);

    // The machine user's directory, where root's export and import go.
    const fs::path mine = home.path() / "mine";
    fs::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), user.uid(), user.gid()), 0);
    {
        auto exported = home.run({"image", "export", "base", (home.path() / "plain").string()}, asRoot);
        ASSERT_EQ(exported.status, 0) << exported.err;
    }
    auto copyExport = [&](const fs::path& to) {
        runAs(user, "mkdir -p \"$2\" && cp \"$1\"/* \"$2\"", {(home.path() / "plain").string(), to.string()});
    };
    auto cli = [&](const std::vector<std::string>& args) {
        auto r = home.run(args, asRoot);
        EXPECT_FALSE(r.timedOut) << "a call hung";
        return r;
    };

    struct Row {
        std::string name;
        // Run while the loop swaps `planted` (empty: nothing is swapped).
        fs::path planted;
        std::function<void()> prepare;
        std::function<void()> round;
        // Checked after the loop stopped.
        std::function<void()> check;
    };
    int exportsDone = 0;
    const std::vector<Row> rows = {
        {"export, swapped for a link", mine / "out", [] {},
         [&] {
             for (int i = 0; i < 12; ++i) exportsDone += cli({"image", "export", "base", (mine / "out").string()}).status == 0;
         },
         [&] {
             if (fs::exists(mine / "out" / "image.aar")) {
                 EXPECT_EQ(unpackedDisk(mine / "out" / "image.aar", home.path() / "scratch").substr(0, baseText.size()),
                           baseText);
             }
             for (const auto& e : fs::directory_iterator(mine / "out")) {
                 EXPECT_EQ(e.path().filename().string().rfind(".image.aar.partial-", 0), std::string::npos)
                     << "an export left its partial archive";
             }
         }},
        {"export, made first by the machine user", "",
         [&] {
             runAs(user,
                   "mkdir -p \"$1\" && cd \"$1\" && ln -s \"$2/export/image.aar\" image.aar && "
                   "ln -s \"$2/export/config.json\" config.json && ln -s \"$2/export/manifest.json\" manifest.json && "
                   "ln -s \"$2/export/image.aar\" .image.aar.partial-0000000000000000 && "
                   "mkfifo .image.aar.partial-1111111111111111",
                   {(mine / "first").string(), decoy.path().string()});
         },
         [&] {
             auto r = cli({"image", "export", "base", (mine / "first").string()});
             EXPECT_EQ(r.status, 0) << r.err;
         },
         [&] {
             for (const char* name : {"image.aar", "config.json", "manifest.json"}) {
                 EXPECT_FALSE(fs::is_symlink(mine / "first" / name)) << name;
                 EXPECT_TRUE(fs::is_regular_file(mine / "first" / name)) << name;
             }
             EXPECT_EQ(unpackedDisk(mine / "first" / "image.aar", home.path() / "scratch").substr(0, baseText.size()),
                       baseText);
         }},
        {"import, swapped for a link", mine / "src", [&] { copyExport(mine / "src"); },
         [&] {
             for (int i = 0; i < 12; ++i) cli({"image", "import", (mine / "src").string(), "swapped"});
         },
         [] {}},
        {"import, made first by the machine user", "",
         [&] {
             copyExport(mine / "planted");
             runAs(user, "cd \"$1\" && rm image.aar && ln -s \"$2/export/image.aar\" image.aar",
                   {(mine / "planted").string(), decoy.path().string()});
         },
         [&] {
             auto r = cli({"image", "import", (mine / "planted").string(), "planted"});
             EXPECT_NE(r.status, 0) << "an archive through a link was imported";
         },
         [&] { EXPECT_FALSE(fs::exists(images / "planted" / "disk.img")); }},
        {"import, its lock's name made a directory and held first by the machine user", "",
         [&] { copyExport(mine / "good"); },
         [&] {
             const fs::path lock = ImageArchive::importLockFile(tmp, images / "held");
             runAs(user, "mkdir -p \"$1/staging-x\" && ln -s \"$2\" \"$1/staging-x/disk.img\"",
                   {lock.string(), decoy.path().string()});
             ProcessOptions options;
             options.timeout = 60s;
             ChildProcess holder({"setpriv", "--reuid", std::to_string(user.uid()), "--regid",
                                  std::to_string(user.gid()), "--clear-groups", "flock", "-n", lock.string(), "-c",
                                  "echo held; sleep 60"},
                                 options);
             ASSERT_TRUE(holder.waitForStdout("held", 10s));
             auto r = cli({"image", "import", (mine / "good").string(), "held"});
             EXPECT_EQ(r.status, 0) << r.out << r.err;
             holder.signal(SIGKILL);
             holder.wait(10s);
         },
         [&] {
             EXPECT_EQ(readFile(images / "held" / "disk.img").substr(0, baseText.size()), baseText);
             struct stat st {};
             ASSERT_EQ(::stat((images / "held" / "disk.img").c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, user.uid()) << "the imported image is the machine user's";
         }},
        // No race: the machine user's own link to a directory of root's,
        // above the place root names.
        {"export below the machine user's link to a root-only directory", "",
         [&] { runAs(user, "ln -sfn \"$2\" \"$1\"", {(mine / "sub").string(), decoy.path().string()}); },
         [&] {
             auto r = cli({"image", "export", "base", (mine / "sub" / "export").string()});
             EXPECT_NE(r.status, 0) << "root's directory was written through the user's link";
             EXPECT_NE(r.err.find("refusing a link of another user"), std::string::npos) << r.err;
         },
         [] {}},
        {"export with missing parents below that link", "", [] {},
         [&] {
             auto r = cli({"image", "export", "base", (mine / "sub" / "new" / "out").string()});
             EXPECT_NE(r.status, 0) << "directories were made through the user's link";
         },
         [&] { EXPECT_FALSE(fs::exists(decoy.path() / "new")); }},
        {"import below that link", "", [] {},
         [&] {
             auto r = cli({"image", "import", (mine / "sub" / "export").string(), "through-link"});
             EXPECT_NE(r.status, 0) << "root's archive was imported through the user's link";
         },
         [&] { EXPECT_FALSE(fs::exists(images / "through-link")); }},
        {"import, names of imports made first by the machine user, one of them again and again",
         ImageArchive::importLockFile(tmp, images / "premade0"),
         [&] {
             copyExport(mine / "good");
             // Names an import could pick, and the lock names of the other
             // destinations, each made a directory with a link to the decoy.
             runAs(user,
                   "cd \"$1\" && for i in $(seq 1000 1255); do "
                   "mkdir -p import-00000000$(printf %08x $i)/staging import-$(printf %016x $i).lock; "
                   ": > import-$(printf %016x $i).new; done",
                   {tmp.string()});
             for (int i = 1; i < 8; ++i) {
                 runAs(user, "mkdir -p \"$1/staging-x\" && ln -s \"$2\" \"$1/staging-x/disk.img\"",
                       {ImageArchive::importLockFile(tmp, images / ("premade" + std::to_string(i))).string(),
                        decoy.path().string()});
             }
         },
         [&] {
             for (int i = 0; i < 8; ++i) {
                 auto r = cli({"image", "import", (mine / "good").string(), "premade" + std::to_string(i)});
                 EXPECT_EQ(r.status, 0) << i << ": " << r.err;
             }
         },
         [&] {
             for (int i = 0; i < 8; ++i) {
                 const fs::path disk = images / ("premade" + std::to_string(i)) / "disk.img";
                 EXPECT_EQ(readFile(disk).substr(0, baseText.size()), baseText) << disk;
             }
         }},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        if (row.planted.empty()) {
            row.round();
        } else {
            runAs(user, "mkdir -p \"$1\"; ln -sfn \"$2\" \"$(dirname \"$1\")/.$(basename \"$1\").swap\"",
                  {row.planted.string(), secretExport.string()});
            PlantedSwap planted{row.planted, row.planted.parent_path() / ("." + row.planted.filename().string() + ".swap")};
            SwapLoop loop(planted.directory, planted.link, {user.uid(), user.gid()});
            ASSERT_TRUE(loop.waitForMoreSwaps(10, 10s));
            row.round();
            EXPECT_GT(loop.stop(), 10u);
        }
        row.check();
        EXPECT_EQ(treeFingerprint(outside), before) << "the decoy changed";
        EXPECT_EQ(filesHolding(images, secret), std::vector<std::string>{}) << "root's data reached the store";
        EXPECT_EQ(filesHolding(mine, secret), std::vector<std::string>{}) << "root's data reached the user's directory";
    }
    EXPECT_GT(exportsDone, 0) << "no export into the swapped directory ever ran";
}

// An export in `dir` of an image `name` of `version`, its disk carrying its name.
fs::path exportOf(const fs::path& dir, const std::string& name, const std::string& version) {
    makeImage(dir / name, name);
    ImageConfiguration config;
    config.version = version;
    writeFile(dir / name / "config.json", config.encoded());
    ImageArchive::exportBundle(ImageBundle(dir / name), dir / (name + ".export"));
    return dir / (name + ".export");
}

// Root's import, in a process of its own working as the machine user as
// root's command does, over `name` of the store, paused at its `step` (of
// its placing: "place" before it checks what lies there, "checked" after)
// until `meanwhile` (run in this process) returns: 0 when it imported, 3
// when it was refused as "Image <bundle> exists".
int importPausedAt(const std::string& step, const fs::path& engine, const std::string& user, const fs::path& from,
                   const std::string& name, const std::function<void()>& meanwhile) {
    int paused[2], resume[2];
    if (::pipe(paused) != 0 || ::pipe(resume) != 0) return -1;
    const fs::path bundle = engine / "image" / name;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(paused[0]);
        ::close(resume[1]);
        ActingAs acting(FileSystemIdentity::ofUser(user));
        ImageArchive::setImportStepHookForTesting([&](const std::string& reached) {
            if (reached != step) return;
            char byte = 0;
            if (::write(paused[1], &byte, 1) != 1 || ::read(resume[0], &byte, 1) != 1) ::_exit(5);
        });
        auto cache = std::make_shared<ImageCacheManager>(
            StoreDirectories{.image = engine / "image", .tmp = engine / "tmp", .data = engine / "data"}, nullptr, user);
        try {
            ImageArchive::importBundle(ImageBundle(bundle, cache), from);
        } catch (const ImageBundleError& e) {
            ::_exit(e.errorMessage() == "Image " + bundle.string() + " exists" ? 3 : 4);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(paused[1]);
    ::close(resume[0]);
    pollfd wait{paused[0], POLLIN, 0};
    char byte = 0;
    if (pid > 0 && ::poll(&wait, 1, 60000) == 1 && ::read(paused[0], &byte, 1) == 1) {
        meanwhile();
    } else {
        ADD_FAILURE() << "the import did not reach its placing";
    }
    (void)::write(resume[1], &byte, 1);
    ::close(paused[0]);
    ::close(resume[1]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Root's image, from before the store served the machine user.
fs::path makeRootsImage(const fs::path& images) {
    makeImage(images / "roots", "root's own image");
    return images / "roots";
}

// Another image of the machine user's, as root's import makes it.
fs::path importUsersImage(CLIHome& home, const EnvChanges& asRoot, const fs::path& archive, const fs::path& images) {
    auto r = home.run({"image", "import", archive.string(), "other"}, asRoot);
    EXPECT_EQ(r.status, 0) << r.err;
    return images / "other";
}

// The machine user may rename any directory of the image directory to any
// name there, root's too (it writes the one parent; a directory moved to
// another parent would need its own write permission, which root's in tmp/
// do not give). Whatever it puts at the name of the image root's import
// checked is put back there, and nothing of it or of the checked image is
// removed: not root's image the user could not remove itself, nor another
// image of the user's.
TEST(CLIArchiveSwap, AsRootAnImportRemovesNothingTheMachineUserPutsInPlaceOfTheImageItChecked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    RootHomeWithUser root("teskplc", "tesk-place-swap");
    ASSERT_TRUE(root.ready());
    auto& [user, home, asRoot, server] = root;
    const fs::path engine = home.dataHome() / "tesk";
    const fs::path images = engine / "image", tmp = engine / "tmp";
    const fs::path older = exportOf(home.path(), "older", "v1"), newer = exportOf(home.path(), "newer", "v2");

    struct Row {
        const char* name;
        // What the user renames to the image's name once its own image there
        // is renamed away.
        std::function<fs::path()> make;
        uid_t owner;
    };
    const std::vector<Row> rows = {
        {"root's image, from before the store served the user", [&] { return makeRootsImage(images); }, 0},
        {"another image of the user's", [&] { return importUsersImage(home, asRoot, older, images); }, user.uid()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* name : {"target", "away"}) fs::remove_all(images / name);
        {
            auto r = home.run({"image", "import", older.string(), "target"}, asRoot);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const fs::path other = row.make();
        const std::string theirs = treeFingerprint(other), mine = treeFingerprint(images / "target");
        const int outcome = importPausedAt("checked", engine, user.name(), newer, "target", [&] {
            runAs(user, "mv \"$1/target\" \"$1/away\" && mv \"$2\" \"$1/target\"",
                  {images.string(), other.string()});
        });
        EXPECT_EQ(outcome, 3) << "not refused as an image that exists";
        struct stat st {};
        ASSERT_EQ(::lstat((images / "target").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, row.owner);
        EXPECT_EQ(treeFingerprint(images / "target"), theirs) << "what the user put there changed";
        EXPECT_EQ(treeFingerprint(images / "away"), mine) << "the image checked changed";
        EXPECT_EQ(entriesStarting(tmp, "import-"), std::vector<fs::path>{}) << "an import's directory was left";
    }
}

// The same user moving a directory to the image's name before root's import
// looks at it: the import checks it and replaces it, as the image there.
// One of the user's own then goes, as the user could remove it itself; a
// root one (from before the store served the user) the user could never
// remove, so it is kept beside the name, hidden, and the import succeeds.
TEST(CLIArchiveSwap, AsRootAnImportRemovesOnlyAnImageOfTheMachineUsersMovedToItsNameBeforeItsCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    RootHomeWithUser root("teskpre", "tesk-place-before");
    ASSERT_TRUE(root.ready());
    auto& [user, home, asRoot, server] = root;
    const fs::path engine = home.dataHome() / "tesk";
    const fs::path images = engine / "image", tmp = engine / "tmp";
    const fs::path older = exportOf(home.path(), "older", "v1"), newer = exportOf(home.path(), "newer", "v2");
    auto displaced = [&] { return entriesStarting(images, ".target.displaced-"); };

    struct Row {
        const char* name;
        std::function<fs::path()> make;
        bool kept;
    };
    const std::vector<Row> rows = {
        {"root's image", [&] { return makeRootsImage(images); }, true},
        {"an image of the user's", [&] { return importUsersImage(home, asRoot, older, images); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(images / "target");
        for (const auto& old : displaced()) fs::remove_all(old);
        {
            auto r = home.run({"image", "import", older.string(), "target"}, asRoot);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const fs::path other = row.make();
        struct stat made {};
        ASSERT_EQ(::lstat(other.c_str(), &made), 0);
        const std::string theirs = treeFingerprint(other);
        const int outcome = importPausedAt("place", engine, user.name(), newer, "target", [&] {
            runAs(user, "rm -rf \"$1/target\" && mv \"$2\" \"$1/target\"", {images.string(), other.string()});
        });
        EXPECT_EQ(outcome, 0) << "the import did not succeed";
        EXPECT_TRUE(ImageBundle(images / "target").isValidBundle());
        EXPECT_EQ(readFile(images / "target" / "disk-aux.img"), "aux newer");
        const auto kept = displaced();
        if (row.kept) {
            ASSERT_EQ(kept.size(), 1u) << "root's image was not kept beside the name";
            struct stat st {};
            ASSERT_EQ(::lstat(kept[0].c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, made.st_uid);
            EXPECT_EQ(st.st_ino, made.st_ino);
            EXPECT_EQ(treeFingerprint(kept[0]), theirs) << "root's image changed";
        } else {
            EXPECT_EQ(kept, std::vector<fs::path>{}) << "the user's replaced image was kept";
        }
        EXPECT_EQ(entriesStarting(tmp, "import-"), std::vector<fs::path>{}) << "an import's directory was left";
    }
}

// A directory of the user's may hold a tree of root's that the user cannot
// remove (root exported into it, say), and the user may move it, at any time,
// into its image or into the staging of an import, which is the user's too:
// before the import, while it runs, or while its release empties the
// staging. Whatever root's import takes out or leaves behind, it
// removes with the user's rights alone: root's tree stays, with the import's
// directory that holds it, and no later import's sweep removes it.
TEST(CLIArchiveSwap, AsRootAnImportRemovesNothingOfRootsThatTheUsersImageOrStagingHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    RootHomeWithUser root("teskhold", "tesk-place-holds");
    ASSERT_TRUE(root.ready());
    auto& [user, home, asRoot, server] = root;
    const fs::path engine = home.dataHome() / "tesk";
    const fs::path images = engine / "image", tmp = engine / "tmp";
    const fs::path older = exportOf(home.path(), "older", "v1"), newer = exportOf(home.path(), "newer", "v2");
    // The user's directory holding root's tree, at `at`.
    auto plantRootsTree = [&](const fs::path& at) {
        fs::create_directories(at / "exp");
        ASSERT_EQ(::chown(at.c_str(), user.uid(), user.gid()), 0);
        writeFile(at / "exp" / "manifest.json", "root's export");
    };
    auto rootsFiles = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(engine)) {
            if (e.path().filename() == "manifest.json" && readFile(e.path()) == "root's export") {
                found.push_back(e.path().string());
            }
        }
        return found;
    };
    // As the user: root's tree into the running import's staging.
    auto intoStaging = [&] {
        for (const auto& dir : entriesStarting(tmp, "import-")) {
            if (!fs::is_directory(dir)) continue;
            runAs(user, "mv \"$1\" \"$2/staging/D\"", {(images / "D").string(), dir.string()});
        }
    };

    struct Row {
        const char* name;
        bool inImage;                     // planted in the image replaced, else moved in as the import pauses
        const char* step;                 // where the import pauses
        std::function<void()> meanwhile;  // as the user, while it pauses
        int outcome;                      // the forked import's exit: 0 placed, 3 refused
    };
    const std::vector<Row> rows = {
        {"in the image the import replaces", true, "place", [] {}, 0},
        {"in the staging of an import that is then refused", false, "place",
         [&] {
             intoStaging();
             // Not an image any more: the placing refuses the name.
             runAs(user, "rm -rf \"$1/target\" && mkdir \"$1/target\" && echo x > \"$1/target/x\"",
                   {images.string()});
         },
         3},
        {"in the staging as the release has emptied it", false, "emptied", intoStaging, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(images / "target");
        fs::remove_all(images / "D");
        for (const auto& e : fs::directory_iterator(tmp)) fs::remove_all(e.path());
        {
            auto r = home.run({"image", "import", older.string(), "target"}, asRoot);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        plantRootsTree(row.inImage ? images / "target" / "D" : images / "D");
        const int outcome =
            importPausedAt(row.step, engine, user.name(), newer, "target", row.meanwhile);
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_EQ(rootsFiles().size(), 1u) << "root's tree went with what the import removed";
        // A later import's sweep leaves it too.
        auto r = home.run({"image", "import", older.string(), "later"}, asRoot);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(rootsFiles().size(), 1u) << "root's tree went with a later sweep";
    }
}

}  // namespace
}  // namespace tesk::test
