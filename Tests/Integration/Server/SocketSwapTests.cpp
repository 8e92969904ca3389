// A root server's engine socket against its machine user, who may write in
// run/: links planted at the socket's name and at its private directory's
// name while the server starts change nothing of root's, and the server
// serves; and socket names without a directory part serve, or end the
// server with status 1 and a message, never by a signal.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "RootServerFixture.hpp"
#include "Support/SwapLoop.hpp"

namespace tesk::test {
namespace {

using SocketSwapTest = AsRootTest;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// When the entry's inode last changed: a change of its mode or owner, or
// of a directory's entries, moves it.
std::pair<time_t, long> changeTimeOf(const fs::path& path) {
    const struct stat st = statOf(path);
    return {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Removes the entries of run/ that the planter made or took, so that the
// next start finds the socket's name free.
void clearPlanted(const fs::path& run) {
    for (const auto& entry : fs::directory_iterator(run)) {
        const std::string name = entry.path().filename().string();
        if (name == "engine.sock" || name.rfind(LinkOnArrival::takenPrefix, 0) == 0 || entry.is_symlink()) {
            fs::remove_all(entry.path());
        }
    }
}

TEST_F(SocketSwapTest, AsRootLinksPlantedAtTheSocketsNamesChangeNothingAndTheServerServes) {
    TempDir dir("tesk-sockswap");
    SystemUser user("tesksock");
    ASSERT_TRUE(user.ok());
    ::chmod(dir.path().c_str(), 0755);  // the machine user walks into the homes
    const EnvChanges env{{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}};
    const fs::path run = dir / "data" / "tesk" / "run";
    const std::string socket = (run / "engine.sock").string();
    {
        // Lays out the engine directories: run/ becomes the user's group's.
        EngineServer server(dir.path(), env, {}, socket);
        ASSERT_TRUE(server.start()) << server.process().stdoutText();
        ASSERT_EQ(server.stop().status, 0);
    }

    struct Row {
        const char* what;
        std::string prefix;
        mode_t kind;
        std::string target;  // in the decoy
    };
    const Row rows[] = {
        {"a link to a file of root's at the socket's name", "engine.sock", S_IFSOCK, "secret"},
        {"a link to a directory of root's at the private directory's name", ".sock", S_IFDIR, "."},
    };
    constexpr int kStarts = 8;
    int made = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Decoy decoy(dir / ("decoy-" + std::to_string(made++)));
        const fs::path target = decoy.path() / row.target;
        // Not even for a moment: nothing is made in the target, nor is it
        // changed and changed back.
        const auto untouched = changeTimeOf(target);
        LinkOnArrival planter(run, row.prefix, row.kind, target, {user.uid(), user.gid()});
        for (int i = 0; i < kStarts; ++i) {
            SCOPED_TRACE("start " + std::to_string(i));
            const uint64_t before = planter.seen().count;
            EngineServer server(dir.path(), env, {}, socket);
            ASSERT_TRUE(server.start()) << server.process().stdoutText() << server.process().stderrText();
            // The socket is always published in run/; a private directory
            // is not made where the user may rename it, if it can help it.
            if (row.kind == S_IFSOCK) {
                ASSERT_TRUE(planter.waitForMoreThan(before, 10s));
            }
            EXPECT_TRUE(decoy.unchanged()) << treeFingerprint(decoy.path());
            std::string servedAt = socket;
            if (row.kind == S_IFSOCK) {
                // The user met the socket as it was published: whole, and
                // open to the group at once.
                const auto seen = planter.seen();
                EXPECT_EQ(seen.mode & 07777, 0770u);
                EXPECT_EQ(seen.uid, 0u);
                EXPECT_EQ(seen.gid, user.gid());
                servedAt = (run / (std::string(LinkOnArrival::takenPrefix) + "engine.sock")).string();
            } else {
                const struct stat published = statOf(socket);
                EXPECT_TRUE(S_ISSOCK(published.st_mode));
                EXPECT_EQ(published.st_mode & 07777, 0770u);
                EXPECT_EQ(published.st_gid, user.gid());
            }
            auto answer = runClient(clientPlan(servedAt, {ping()}), dir.path());
            ASSERT_FALSE(answer.status().is_null()) << answer.process.out << answer.process.err;
            EXPECT_EQ(answer.status()["code"], "OK");
            const auto stopped = server.stop();
            EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
            EXPECT_TRUE(decoy.unchanged()) << treeFingerprint(decoy.path());
            EXPECT_EQ(changeTimeOf(target), untouched);
            clearPlanted(run);
        }
    }
}

TEST_F(SocketSwapTest, AsRootASocketNameWithoutADirectoryServesOrEndsWithAMessage) {
    TempDir dir("tesk-sockname");
    SystemUser user("tesksock");
    ASSERT_TRUE(user.ok());
    ::chmod(dir.path().c_str(), 0755);
    const fs::path work = dir / "work";
    fs::create_directories(work / "sub");
    struct Row {
        std::string name;
        std::string error;  // empty: it serves
    };
    const Row rows[] = {
        {"engine.sock", ""},
        {"./engine.sock", ""},
        {"sub/engine.sock", ""},
        {"missing/engine.sock",
         "Error: cannot listen on unix:missing/engine.sock: cannot open missing: No such file or directory\n"},
        {"", "Error: cannot listen on unix:: the socket path is empty: No such file or directory\n"},
    };
    int home = 0;
    for (const auto& row : rows) {
        for (const bool byOption : {false, true}) {
            SCOPED_TRACE("'" + row.name + "' " + (byOption ? "by --unix-socket" : "by TESK_ENGINE_SOCK"));
            EnvChanges env{{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}};
            std::vector<std::string> args;
            if (byOption) {
                env["TESK_ENGINE_SOCK"] = (dir / "unused.sock").string();
                args = {"--unix-socket", row.name};
            }
            EngineServer server(dir / ("home-" + std::to_string(home++)), env, args, row.name);
            server.setWorkingDirectory(work);
            const bool serves = row.error.empty();
            const bool started = server.start(serves ? 20s : 0ms);
            EXPECT_EQ(started, serves) << server.process().stdoutText() << server.process().stderrText();
            if (started) {
                const fs::path socket = work / row.name;
                const struct stat st = statOf(socket);
                EXPECT_TRUE(S_ISSOCK(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0770u);
                EXPECT_EQ(st.st_gid, user.gid());
                auto answer = runClient(clientPlan(socket.string(), {ping()}), dir.path());
                ASSERT_FALSE(answer.status().is_null()) << answer.process.out << answer.process.err;
                EXPECT_EQ(answer.status()["code"], "OK");
                const auto stopped = server.stop();
                EXPECT_EQ(stopped.status, 0) << stopped.err;
                EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
                continue;
            }
            const auto ended = server.process().wait(20s);
            ASSERT_TRUE(ended);
            EXPECT_EQ(ended->termSignal, 0);
            EXPECT_EQ(ended->status, 1);
            if (!serves) {
                EXPECT_EQ(ended->err, row.error);
            }
        }
    }
    // No private directory is left beside any of them.
    for (const auto& place : {work, work / "sub"}) {
        for (const auto& entry : fs::directory_iterator(place)) {
            EXPECT_NE(entry.path().filename().string().rfind(".sock-", 0), 0u) << entry.path();
        }
    }
}

}  // namespace
}  // namespace tesk::test
