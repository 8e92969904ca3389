// An export or import killed half-way: what it left is no finished archive
// and is swept by the next call that meets it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "CLITestSupport.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names in the directory starting with the prefix, searched one level down
// too (the import's staging lies inside its locked directory).
std::vector<fs::path> entriesStarting(const fs::path& dir, const std::string& prefix, bool deeper = false) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    }
    if (deeper) {
        std::vector<fs::path> inner;
        for (const auto& parent : found) {
            for (const auto& entry : fs::directory_iterator(parent, ec)) inner.push_back(entry.path());
        }
        return inner;
    }
    return found;
}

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

void writeBigImage(const fs::path& image) {
    fs::create_directories(image);
    writeFile(image / "config.json", ImageConfiguration().encoded());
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

TEST(CLIInterruptedTest, TheServerSweepsWhatKilledImportsLeftAtItsStartAndKeepsWhatRunningOnesHold) {
    CLIHome home("tesk-import-sweep");
    const fs::path tmp = home.dataHome() / "tesk" / "tmp";
    const fs::path images = home.imageDir();
    fs::create_directories(tmp);
    // A killed import's staging, its destination's lock, and a directory it
    // had exchanged out of a lock's name.
    fs::create_directories(tmp / "import-0123456789abcdef" / "staging");
    writeFile(tmp / "import-0123456789abcdef" / ".lock", "");
    writeFile(tmp / "import-0123456789abcdef" / "staging" / "disk.img", "partial");
    const fs::path deadLock = ImageArchive::importLockFile(tmp, images / "dead");
    writeFile(deadLock, "");
    fs::create_directories(tmp / "import-fedcba9876543210.new" / "staging-x");
    // A running import: its staging and its destination's lock, each held
    // by another process.
    fs::create_directories(tmp / "import-live" / "staging");
    writeFile(tmp / "import-live" / "staging" / "disk.img", "live");
    const fs::path liveLock = ImageArchive::importLockFile(tmp, images / "live");
    writeFile(liveLock, "");
    ProcessOptions options;
    options.timeout = 60s;
    ChildProcess staging({"/usr/bin/flock", "-x", (tmp / "import-live" / ".lock").string(), "-c", "echo held; sleep 60"},
                         options);
    ChildProcess destination({"/usr/bin/flock", "-x", liveLock.string(), "-c", "echo held; sleep 60"}, options);
    ASSERT_TRUE(staging.waitForStdout("held", 10s));
    ASSERT_TRUE(destination.waitForStdout("held", 10s));
    writeFile(tmp / "other", "not an import's");

    auto started = home.run({"server", "start"});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return home.run({"server", "status"}).status == 0; }, 20s));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"import-live", liveLock.filename().string(), "other"}));
    EXPECT_EQ(readFile(tmp / "import-live" / "staging" / "disk.img"), "live");
    EXPECT_EQ(home.run({"server", "stop"}).status, 0);
    staging.signal(SIGKILL);
    destination.signal(SIGKILL);
    staging.wait(10s);
    destination.wait(10s);
}

}  // namespace
}  // namespace tesk::test
