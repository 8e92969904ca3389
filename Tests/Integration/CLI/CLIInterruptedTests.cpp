// An export or import killed half-way: what it left is no finished archive
// and is swept by the next call that meets it; and what a killed pull set
// aside is swept by the next server's start.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "CLITestSupport.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool hasData(const std::vector<fs::path>& paths, const std::string& file = "") {
    for (const auto& path : paths) {
        std::error_code ec;
        if (fs::file_size(file.empty() ? path : path / file, ec) > 0 && !ec) return true;
    }
    return false;
}

bool isRunning(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Starts the CLI, sends it `sig` once `reached` holds; false when it ended
// first. The status it ended with goes to `status` when given.
bool signalWhen(const CLIHome& home, const std::vector<std::string>& args, const std::function<bool()>& reached,
                int sig, int* status = nullptr) {
    std::vector<std::string> argv{appBundle().cli.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = home.env();
    options.workingDirectory = home.path();
    ChildProcess child(argv, options);
    bool hit = eventually([&] { return reached() || !isRunning(child.pid()); }, 60s, 1ms) && reached();
    child.signal(sig);
    auto result = child.wait(30s);
    if (status) *status = result ? result->status : -1;
    return hit;
}

bool killWhen(const CLIHome& home, const std::vector<std::string>& args, const std::function<bool()>& reached) {
    return signalWhen(home, args, reached, SIGKILL);
}

void writeBigImage(const fs::path& image, std::optional<std::string> version = std::nullopt) {
    fs::create_directories(image);
    ImageConfiguration config;
    config.version = std::move(version);
    writeFile(image / "config.json", config.encoded());
    writeFile(image / "metadata.json", ImageMetadata({1, 2, 3, 4}, ImageMetadata::newMachineIdentifier()).encoded());
    writeFile(image / "disk-aux.img", "aux");
    // Data that does not compress, so that the archive takes a while.
    std::vector<uint32_t> block(1 << 20);
    std::mt19937 random(7);
    int fd = ::open((image / "disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 64; ++i) {
        for (auto& word : block) word = random();
        ASSERT_EQ(::write(fd, block.data(), block.size() * 4), ssize_t(block.size() * 4));
    }
    ::close(fd);
}

TEST(CLIInterruptedTest, KilledExportAndImportLeaveNothingTheNextCallKeeps) {
    CLIHome home("tesk-killed");
    ASSERT_NO_FATAL_FAILURE(writeBigImage(home.imageDir() / "bigimage"));
    const fs::path exported = home.path() / "exported";
    const fs::path tmp = home.dataHome() / "tesk" / "tmp";

    // Export: killed while the archive is written.
    ASSERT_TRUE(killWhen(home, {"image", "export", "bigimage", exported.string()},
                         [&] { return hasData(entriesStarting(exported, ".image.aar.partial-")); }))
        << "the export ended before it could be killed";
    EXPECT_FALSE(fs::exists(exported / "image.aar")) << "a partial archive under the finished name";
    EXPECT_EQ(entriesStarting(exported, ".image.aar.partial-").size(), 1u);
    auto again = home.run({"image", "export", "bigimage", exported.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(entriesStarting(exported, ".image.aar.partial-").empty()) << "the dead export's file stayed";
    EXPECT_TRUE(fs::exists(exported / "image.aar"));

    // Import: killed while the archive is unpacked into its staging.
    ASSERT_TRUE(killWhen(home, {"image", "import", exported.string(), "imported"},
                         [&] { return hasData(entriesStarting(tmp, "import-", true), "disk.img"); }))
        << "the import ended before it could be killed";
    EXPECT_FALSE(entriesStarting(tmp, "import-").empty());
    auto other = home.run({"image", "import", exported.string(), "other"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(entriesStarting(tmp, "import-").empty()) << "the dead import's staging stayed";
    EXPECT_TRUE(fs::exists(home.imageDir() / "other" / "disk.img"));
}

// Imports `from` into the store's `name` in a child process that runs
// `first`, then the import with `atStep` called at each of its steps; the
// child's wait status (exit 0 imported, 2 failed), -1 when it could not run.
int importInChild(const CLIHome& home, const fs::path& from, const std::string& name,
                  const std::function<void(const std::string&)>& atStep, const std::function<void()>& first = {}) {
    const fs::path tesk = home.dataHome() / "tesk";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (first) first();
        ImageArchive::setImportStepHookForTesting(atStep);
        auto cache = std::make_shared<ImageCacheManager>(
            StoreDirectories{.image = tesk / "image", .tmp = tesk / "tmp", .data = tesk / "data"}, nullptr);
        try {
            ImageArchive::importBundle(ImageBundle(tesk / "image" / name, cache), from);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

// Imports `from` into the store's `name` in a child process that kills
// itself with SIGKILL when the import reaches `step`; true when it did.
bool importKilledAt(const CLIHome& home, const fs::path& from, const std::string& name, const std::string& step,
                    const std::function<void(const std::string&)>& atOtherSteps = {}) {
    const int status = importInChild(home, from, name, [&](const std::string& reached) {
        if (reached == step) ::raise(SIGKILL);
        if (atOtherSteps) atOtherSteps(reached);
    });
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Killed right before the one rename that places its staged bundle, and
// right after it (the image it replaced not yet removed): the name holds
// the old whole image or the new whole one, and the server's sweep leaves
// no import directory holding a bundle.
TEST(CLIInterruptedTest, AnImportKilledAroundItsPlacingLeavesOneWholeImageForTheServersSweep) {
    struct Case {
        const char* step;
        bool newImage;
    };
    for (const Case& c : {Case{"place", false}, Case{"placed", true}}) {
        SCOPED_TRACE(c.step);
        CLIHome home("tesk-killed-placing");
        const fs::path tmp = home.dataHome() / "tesk" / "tmp";
        ASSERT_NO_FATAL_FAILURE(writeBigImage(home.imageDir() / "source", "v2"));
        const fs::path exported = home.path() / "exported";
        ASSERT_EQ(home.run({"image", "export", "source", exported.string()}).status, 0);
        const fs::path newDisk = home.path() / "new-disk.img";
        fs::copy_file(home.imageDir() / "source" / "disk.img", newDisk);
        fs::remove_all(home.imageDir() / "source");
        ASSERT_NO_FATAL_FAILURE(writeBigImage(home.imageDir() / "target", "v1"));
        const fs::path oldDisk = home.path() / "old-disk.img";
        fs::copy_file(home.imageDir() / "target" / "disk.img", oldDisk);

        ASSERT_TRUE(importKilledAt(home, exported, "target", c.step)) << "the import ended before its placing";
        auto started = home.run({"server", "start"});
        ASSERT_EQ(started.status, 0) << started.err;
        ASSERT_TRUE(eventually([&] { return home.run({"server", "status"}).status == 0; }, 20s));
        // Swept once the server listens.
        EXPECT_TRUE(eventually([&] { return entriesStarting(tmp, "import-").empty(); }, 20s))
            << "an import directory holding a bundle stayed";
        auto listed = home.run({"image", "list"});
        EXPECT_NE(listed.out.find("\ntarget "), std::string::npos) << listed.out;
        const fs::path target = home.imageDir() / "target";
        auto compared = runProcess({"/usr/bin/cmp", (target / "disk.img").string(),
                                    (c.newImage ? newDisk : oldDisk).string()});
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
        EXPECT_EQ(ImageVersion(target / "config.json").version.value_or("none"), c.newImage ? "v2" : "v1");
        EXPECT_TRUE(ImageBundle(target).isValidBundle());
        EXPECT_EQ(home.run({"server", "stop"}).status, 0);
    }
}

// What a directory moved to the image's name once the import checked it
// there holds, and where an import's placing leaves it: the incomplete
// image checked at `name` moves away and `foreign` takes its name.
struct PlacingSwap {
    fs::path images;
    std::string name;
    const std::string text = "the file of a directory moved in after the check";

    fs::path prepare(const CLIHome& home) const {
        for (const char* dir : {"data", "tmp"}) fs::create_directories(images.parent_path() / dir);
        fs::create_directories(images / name);
        writeFile(images / name / "disk-aux.img", "an incomplete image");
        fs::create_directories(images / "foreign");
        writeFile(images / "foreign" / "kept.txt", text);
        const fs::path source = home.path() / "source";
        writeImageDirectory(source, 1 << 20);
        return source;
    }
    void swapAtCheck(const std::string& step) const {
        if (step != "checked") return;
        fs::rename(images / name, images / "away");
        fs::rename(images / "foreign", images / name);
    }
    // Where the directory moved in lies now, with its file; "" when gone.
    std::string found(const fs::path& store) const {
        const auto files = filesHolding(store, text);
        return files.empty() ? "" : files.front();
    }
};

// Killed right after the exchange of the placing, before it compares what
// came out: what was moved in in place of the checked image lies in the
// import's own directory, and no sweep removes it (the directory bears no
// mark there), though a later import sweeps what killed imports left.
TEST(CLIInterruptedTest, AnImportKilledRightAfterItsExchangeLeavesWhatCameOutToNoSweep) {
    if (::geteuid() != 0) GTEST_SKIP() << "the mark that lets a sweep remove an import's directory is root's";
    CLIHome home("tesk-killed-exchange");
    const fs::path store = home.dataHome() / "tesk";
    const PlacingSwap swap{home.imageDir(), "target"};
    const fs::path source = swap.prepare(home);
    ASSERT_TRUE(importKilledAt(home, source, "target", "exchanged", [&](const std::string& step) {
        swap.swapAtCheck(step);
    })) << "the import ended before its exchange";
    ASSERT_NE(swap.found(store / "tmp"), "") << "the directory moved in is not in the import's directory";
    // Sweeps before it stages.
    auto other = home.run({"image", "import", source.string(), "other"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(swap.found(store), "") << "the sweep removed the directory moved in";
}

// Sets or clears the immutable flag of a directory: nothing is renamed into
// or out of it while it is set, not even by root.
bool setImmutable(const fs::path& dir, bool on) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The placing cannot put back what came out: its name is a mount point by
// then (so it stays busy, in the child's own mount namespace only), and what
// came out is parked beside it at a hidden name that fits however long the
// image's name; or the image directory takes no rename at all, and what came
// out stays in the import's directory, which its release leaves unmarked.
// Never removed, by the import or by the sweep of a later one.
TEST(CLIInterruptedTest, WhatAPlacingCannotPutBackIsNeverRemovedWhateverTheNamesLength) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over the image's name";
    struct Row {
        size_t length;
        bool busyName;
    };
    for (const Row& row : {Row{8, true}, Row{240, true}, Row{8, false}}) {
        SCOPED_TRACE(std::to_string(row.length) + (row.busyName ? " busy name" : " immutable directory"));
        CLIHome home("tesk-placing-busy");
        const fs::path store = home.dataHome() / "tesk";
        const PlacingSwap swap{home.imageDir(), std::string(row.length, 'n')};
        const fs::path source = swap.prepare(home);
        const int status = importInChild(
            home, source, swap.name,
            [&](const std::string& step) {
                swap.swapAtCheck(step);
                if (step != "exchanged") return;
                if (!row.busyName) {
                    if (!setImmutable(swap.images, true)) ::_exit(7);
                    return;
                }
                fs::rename(swap.images / swap.name, swap.images / "staged");
                fs::create_directory(swap.images / swap.name);
                if (::mount("none", (swap.images / swap.name).c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(7);
            },
            [] {
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                    ::_exit(6);
                }
            });
        setImmutable(swap.images, false);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_NE(WEXITSTATUS(status), 6) << "cannot make a mount namespace";
        ASSERT_NE(WEXITSTATUS(status), 7) << "cannot block the name";
        EXPECT_EQ(WEXITSTATUS(status), 2) << "the import did not fail";
        EXPECT_NE(swap.found(store), "") << "the import removed the directory moved in";
        auto other = home.run({"image", "import", source.string(), "other"});
        ASSERT_EQ(other.status, 0) << other.err;
        EXPECT_NE(swap.found(store), "") << "the sweep removed the directory moved in";
    }
}

TEST(CLIInterruptedTest, AnInterruptedExportOrImportRemovesWhatItMadeBeforeItEnds) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        CLIHome home("tesk-interrupted");
        writeBigImage(home.imageDir() / "bigimage");
        const fs::path exported = home.path() / "exported";
        const fs::path tmp = home.dataHome() / "tesk" / "tmp";
        auto done = home.run({"image", "export", "bigimage", (home.path() / "whole").string()});
        ASSERT_EQ(done.status, 0) << done.err;

        int status = 0;
        ASSERT_TRUE(signalWhen(home, {"image", "export", "bigimage", exported.string()},
                               [&] { return hasData(entriesStarting(exported, ".image.aar.partial-")); }, sig, &status))
            << "the export ended before it could be interrupted";
        EXPECT_NE(status, 0);
        EXPECT_TRUE(entriesStarting(exported, ".image.aar.partial-").empty()) << "the partial archive stayed";
        EXPECT_FALSE(fs::exists(exported / "image.aar"));

        ASSERT_TRUE(signalWhen(home, {"image", "import", (home.path() / "whole").string(), "imported"},
                               [&] { return hasData(entriesStarting(tmp, "import-", true), "disk.img"); }, sig, &status))
            << "the import ended before it could be interrupted";
        EXPECT_NE(status, 0);
        EXPECT_TRUE(entriesStarting(tmp, "import-").empty()) << "the import's staging stayed";
        EXPECT_FALSE(fs::exists(home.imageDir() / "imported" / "disk.img"));
    }
}

// Marks a planted directory as an import's own, as root's imports mark
// theirs (a process that is not root sweeps without marks).
void markAsImport(const fs::path& dir) {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::setxattr(dir.c_str(), "trusted.tesk-engine.made-for", "import", 6, 0), 0) << std::strerror(errno);
}

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(CLIInterruptedTest, TheServerSweepsWhatKilledImportsAndPushesLeftOnceItListensAndKeepsWhatRunningOnesHold) {
    CLIHome home("tesk-import-sweep");
    const fs::path tmp = home.dataHome() / "tesk" / "tmp";
    const fs::path images = home.imageDir();
    const bool root = ::geteuid() == 0;
    fs::create_directories(tmp);
    // A killed import's staging, its destination's lock, and a directory at
    // a fresh lock's name (nothing proves it an import's).
    fs::create_directories(tmp / "import-0123456789abcdef" / "staging");
    writeFile(tmp / "import-0123456789abcdef" / ".lock", "");
    writeFile(tmp / "import-0123456789abcdef" / "staging" / "disk.img", "partial");
    ASSERT_NO_FATAL_FAILURE(markAsImport(tmp / "import-0123456789abcdef"));
    const fs::path deadLock = ImageArchive::importLockFile(tmp, images / "dead");
    writeFile(deadLock, "");
    fs::create_directories(tmp / "import-fedcba9876543210.new" / "staging-x");
    // Root's own staging (a pull's) that the machine user renamed to an
    // import's name: no import made it, so no root sweep removes it.
    fs::create_directories(tmp / "import-zzzz0000");
    writeFile(tmp / "import-zzzz0000" / "disk.img", "a live pull's");
    // A running import: its staging and its destination's lock, each held
    // by another process.
    fs::create_directories(tmp / "import-live" / "staging");
    writeFile(tmp / "import-live" / "staging" / "disk.img", "live");
    ASSERT_NO_FATAL_FAILURE(markAsImport(tmp / "import-live"));
    const fs::path liveLock = ImageArchive::importLockFile(tmp, images / "live");
    writeFile(liveLock, "");
    // A push killed with its server, and a running one, of a stored image.
    ASSERT_NO_FATAL_FAILURE(writeBigImage(images / "pushed"));
    fs::create_directories(images / "pushed" / ".cache" / "push-1-2");
    writeFile(images / "pushed" / ".cache" / "push-1-2" / "disk.img.lz4", "a dead push's");
    fs::create_directories(images / "pushed" / ".cache" / "push-3-4");
    ProcessOptions options;
    options.timeout = 60s;
    ChildProcess staging({"/usr/bin/flock", "-x", (tmp / "import-live" / ".lock").string(), "-c", "echo held; sleep 60"},
                         options);
    ChildProcess destination({"/usr/bin/flock", "-x", liveLock.string(), "-c", "echo held; sleep 60"}, options);
    ChildProcess push({"/usr/bin/flock", "-x", (images / "pushed" / ".cache" / "push-3-4").string(), "-c",
                       "echo held; sleep 60"},
                      options);
    ASSERT_TRUE(staging.waitForStdout("held", 10s));
    ASSERT_TRUE(destination.waitForStdout("held", 10s));
    ASSERT_TRUE(push.waitForStdout("held", 10s));
    writeFile(tmp / "other", "not an import's");

    auto started = home.run({"server", "start"});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return home.run({"server", "status"}).status == 0; }, 20s));
    std::set<std::string> left{"import-live", liveLock.filename().string(), "other"};
    if (root) left.insert({"import-zzzz0000", "import-fedcba9876543210.new"});
    EXPECT_TRUE(eventually([&] { return namesIn(tmp) == left; }, 20s)) << testing::PrintToString(namesIn(tmp));
    EXPECT_TRUE(eventually([&] { return !fs::exists(images / "pushed" / ".cache" / "push-1-2"); }, 20s))
        << "the dead push's directory stayed";
    EXPECT_TRUE(fs::exists(images / "pushed" / ".cache" / "push-3-4")) << "the running push's directory went";
    EXPECT_EQ(readFile(tmp / "import-live" / "staging" / "disk.img"), "live");
    if (root) {
        EXPECT_EQ(readFile(tmp / "import-zzzz0000" / "disk.img"), "a live pull's");
        // Nor does a root import's own sweep.
        const fs::path exported = home.path() / "exported";
        ASSERT_EQ(home.run({"image", "export", "pushed", exported.string()}).status, 0);
        auto imported = home.run({"image", "import", exported.string(), "again"});
        EXPECT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(readFile(tmp / "import-zzzz0000" / "disk.img"), "a live pull's");
    }
    EXPECT_EQ(home.run({"server", "stop"}).status, 0);
    for (ChildProcess* child : {&staging, &destination, &push}) {
        child->signal(SIGKILL);
        child->wait(10s);
    }
}

// A pull's staging, set aside for its removal by a process that ended before
// the removal did, is removed by the next server's start once it listens;
// and only that: a staging that a pull resumes from, one whose removal still
// runs, and one in a directory another user may write, where anyone could
// have put it, stay.
TEST(CLIInterruptedTest, TheServersStartRemovesTheStagingsThatKilledPullsSetAsideAndNothingElse) {
    CLIHome home("tesk-set-aside-sweep");
    const fs::path tmp = home.dataHome() / "tesk" / "tmp";
    const std::string digest = "sha256:" + std::string(64, 'a');
    auto directory = [](const fs::path& path, fs::perms mode) {
        fs::create_directories(path);
        fs::permissions(path, mode);
    };
    // As a pull lays its stagings out: the directories above are the
    // process's, the last of them its alone.
    const fs::path parent = tmp / "127.0.0.1:5000" / "tesk" / "base";
    directory(parent.parent_path().parent_path(), fs::perms(0755));
    directory(parent.parent_path(), fs::perms(0755));
    directory(parent, fs::perms(0700));
    const fs::path open = tmp / "127.0.0.1:5001" / "tesk";
    directory(open.parent_path(), fs::perms(0755));
    directory(open, fs::perms(0777));
    auto staged = [&](const fs::path& dir) {
        directory(dir, fs::perms(0700));
        writeFile(dir / "image.aar", "archive");
        writeFile(dir / digest, "");
        return dir;
    };
    const fs::path killed = staged(parent / (digest + ".removing-0123456789abcdef"));
    directory(killed / "extract", fs::perms(0700));
    writeFile(killed / "extract" / "disk.img", "extracted");
    const fs::path resumable = staged(parent / digest);
    const fs::path removing = staged(parent / (digest + ".removing-fedcba9876543210"));
    const fs::path planted = staged(open / (digest + ".removing-0011223344556677"));
    // A dead import: swept after the stagings, so once it is gone they have
    // all been looked at.
    const fs::path deadImport = tmp / "import-0123456789abcdef";
    fs::create_directories(deadImport / "staging");
    writeFile(deadImport / ".lock", "");
    ASSERT_NO_FATAL_FAILURE(markAsImport(deadImport));
    ProcessOptions options;
    options.timeout = 60s;
    ChildProcess removal({"/usr/bin/flock", "-x", removing.string(), "-c", "echo held; sleep 60"}, options);
    ASSERT_TRUE(removal.waitForStdout("held", 10s));

    auto started = home.run({"server", "start"});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return home.run({"server", "status"}).status == 0; }, 20s));
    EXPECT_TRUE(eventually([&] { return !fs::exists(deadImport); }, 20s)) << "the start's sweep never passed";
    EXPECT_FALSE(fs::exists(killed)) << "what a killed pull set aside stayed";
    EXPECT_EQ(readFile(resumable / "image.aar"), "archive");
    EXPECT_TRUE(fs::exists(resumable / digest)) << "the resumable staging lost its marker";
    EXPECT_TRUE(fs::exists(removing / "image.aar")) << "a staging whose removal runs was taken";
    EXPECT_TRUE(fs::exists(planted / "image.aar")) << "a name in a directory others may write was trusted";
    EXPECT_EQ(home.run({"server", "stop"}).status, 0);
    removal.kill();
}

// Thousands of names planted where the sweep looks cost no start: the server
// listens first, and the sweep looks at a bounded number, says so, and
// leaves the rest for the next.
TEST(CLIInterruptedTest, TheStartSweepLooksAtABoundedNumberOfPlantedNamesAfterTheServerListens) {
    CLIHome home("tesk-sweep-bound");
    const fs::path tmp = home.dataHome() / "tesk" / "tmp";
    fs::create_directories(tmp);
    constexpr int planted = 3000;
    for (int i = 0; i < planted; ++i) fs::create_directory(tmp / ("import-planted-" + std::to_string(i)));

    auto started = home.run({"server", "start"});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return home.run({"server", "status"}).status == 0; }, 20s));
    const fs::path log = home.stateHome() / "tesk" / "logs" / "com.brenlow.tesk-engine.server.log";
    const std::string bounded = "sweeping 2000 of the " + std::to_string(planted) + " import entries in " +
                                tmp.string() + "; the rest is left for the next sweep";
    ASSERT_TRUE(eventually([&] { return readFile(log).find(bounded) != std::string::npos; }, 20s)) << readFile(log);
    const std::string text = readFile(log);
    EXPECT_LT(text.find("listening on "), text.find(bounded)) << "the sweep ran before the server listened";
    EXPECT_EQ(home.run({"server", "stop"}).status, 0);
}

}  // namespace
}  // namespace tesk::test
