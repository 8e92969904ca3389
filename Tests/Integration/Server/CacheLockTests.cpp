// The image cache's lock file of a root server's store, whoever made it:
// root's own command without a machine user, the machine user, or the
// server. Every call that takes it (a machine made from an image, a pull, an
// eviction) takes it whatever its owner and mode, and one that cannot names
// the file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "EngineServerFixture.hpp"
#include "MachineFixture.hpp"
#include "Support/RegistryHarness.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void makeLocalImage(const fs::path& dir) {
    fs::create_directories(dir);
    writeFile(dir / "config.json", ImageConfiguration().encoded());
    writeFile(dir / "disk.img", std::string(256 * 1024, 'd'));
    writeFile(dir / "disk-aux.img", std::string(64 * 1024, 'a'));
    writeFile(dir / "metadata.json", ImageMetadata({1, 2, 3, 4}, ImageMetadata::newMachineIdentifier()).encoded());
}

json imageCall(const std::string& method, const std::string& request, const std::string& response, json body,
               bool stream = false) {
    return call("/ImageService/" + method, request, response, std::move(body), stream);
}

// Pushes the stored image to the remote reference through the server.
void push(const EngineServer& server, const fs::path& workDir, const std::string& local, const std::string& remote) {
    auto pushed = runClient(clientPlan(server.socketPath(),
                                       {imageCall("Push", "ImagePushRequest", "ImagePushResponse",
                                                  {{"localName", local}, {"remoteName", remote}, {"insecure", true}},
                                                  true)}),
                            workDir);
    ASSERT_EQ(pushed.status()["code"], "OK") << pushed.status().dump();
}

struct OneByte : EnsureSpaceStrategy {
    uint64_t computeRequiredSpace() const override { return 1; }
};

// The space check of a call, in this process under the given identity.
void ensureSpace(const EngineServer& server, const std::optional<FileSystemIdentity>& as) {
    ActingAs acting(as);
    ImageCacheManager cache({server.imageDir(), server.tmpDir(), server.dataHome() / "tesk" / "data"}, nullptr);
    cache.ensureAvailableSpaceFor(OneByte(), true);
}

TEST(CacheLock, EveryMakerOfTheLockServesEveryCallThatTakesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    SystemUser user("teskcl");
    ASSERT_TRUE(user.ok());
    TempDir dir("tesk-cache-lock");
    ::chmod(dir.path().c_str(), 0755);  // the machine user walks into the homes
    RegistryHarness registry;
    EngineServer server(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}});
    ASSERT_TRUE(server.start()) << server.process().stdoutText();
    const auto machineUser = FileSystemIdentity::ofUser(user.name());
    ASSERT_TRUE(machineUser);
    const fs::path lock = server.imageDir() / ".cache.lock";

    makeLocalImage(dir.path() / "base-src");
    importImage(server, dir.path() / "base-src", "base");
    const std::string remote = registry.hostPort() + "/tesk/locked:v1";
    push(server, dir.path(), "base", remote);

    auto shell = [](const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/bin/sh", "-ec", script, "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(runProcess(argv, EnvChanges{}).status, 0) << script;
    };
    struct Maker {
        std::string name;
        std::function<void()> make;
        bool takes;  // false: every call fails, naming the file
    };
    const std::vector<Maker> makers = {
        {"root's own call without the machine user", [&] { ensureSpace(server, std::nullopt); }, true},
        {"an older root command under umask 077", [&] { shell("umask 077; : > \"$1\"", {lock.string()}); }, true},
        {"the machine user, under umask 077", [&] { runAs(user, "umask 077; : > \"$1\"", {lock.string()}); }, true},
        {"the server's first call", [] {}, true},
        {"a FIFO the machine user put there", [&] { runAs(user, "mkfifo \"$1\"", {lock.string()}); }, false},
    };

    struct Taker {
        std::string name;
        // The failure's text, empty on success.
        std::function<std::string()> take;
    };
    int made = 0;
    const std::vector<Taker> takers = {
        {"a machine made from an image",
         [&] {
             const std::string name = "vm-" + std::to_string(++made);
             auto run = runClient(
                 clientPlan(server.socketPath(), {vmCall("Create", {{"name", name}, {"image", "base"}})}),
                 dir.path());
             if (run.status()["code"] != "OK") return run.status().dump();
             runClient(clientPlan(server.socketPath(), {vmCall("Delete", {{"name", name}})}), dir.path());
             return std::string();
         }},
        {"a pull",
         [&] {
             auto run = runClient(clientPlan(server.socketPath(),
                                             {imageCall("Pull", "ImagePullRequest", "ImagePullResponse",
                                                        {{"name", remote}, {"insecure", true}}, true)}),
                                  dir.path());
             if (run.status()["code"] != "OK") return run.status().dump();
             runClient(clientPlan(server.socketPath(), {imageCall("Delete", "ImageDeleteRequest", "google.protobuf.Empty",
                                                                  {{"imageName", remote}})}),
                       dir.path());
             return std::string();
         }},
        {"an eviction, as a server's call",
         [&] {
             // The oldest image of the store, the machine user's: the one evicted.
             const fs::path old = server.imageDir() / "old";
             makeLocalImage(old);
             shell("chown -R \"$1\" \"$2\" && touch -a -d @1 \"$2\"", {user.name() + ":" + user.name(), old.string()});
             SpaceReadings::setHooks({}, [&](const fs::path&) -> uint64_t { return fs::exists(old) ? 0 : 1ull << 40; },
                                     [](const fs::path&) -> uint64_t { return 1ull << 41; });
             std::string failure;
             try {
                 ensureSpace(server, machineUser);
                 if (fs::exists(old)) failure = "not evicted";
             } catch (const std::exception& e) {
                 failure = e.what();
             }
             SpaceReadings::setHooks({}, {}, {});
             fs::remove_all(old);
             return failure;
         }},
    };

    for (const auto& maker : makers) {
        for (const auto& taker : takers) {
            SCOPED_TRACE(maker.name + ", then " + taker.name);
            fs::remove(lock);
            maker.make();
            const std::string failure = taker.take();
            if (maker.takes) {
                EXPECT_EQ(failure, "");
            } else {
                EXPECT_NE(failure.find("Could not acquire lock on cache cleanup: " + lock.string()), std::string::npos)
                    << failure;
            }
        }
    }
    // What a call of the server makes is the machine user's, read by its group.
    fs::remove(lock);
    ensureSpace(server, machineUser);
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(server.stop().status, 0);
}

// A call that waits for the image cache's lock, which another process holds,
// says so in the server's log after a second, naming the file, and ends
// when its client goes away, though the lock is still held.
TEST(CacheLock, ACallWaitingForTheLockSaysSoAndEndsWithItsClient) {
    using namespace std::chrono_literals;
    TempDir dir("tesk-cache-wait");
    RegistryHarness registry;
    EngineServer server(dir.path());
    ASSERT_TRUE(server.start()) << server.process().stdoutText();
    makeLocalImage(server.imageDir() / "base");
    const std::string remote = registry.hostPort() + "/tesk/waiting:v1";
    const json pull = imageCall("Pull", "ImagePullRequest", "ImagePullResponse", {{"name", remote}, {"insecure", true}},
                                true);
    push(server, dir.path(), "base", remote);

    const fs::path lock = server.imageDir() / ".cache.lock";
    ChildProcess holder({"/usr/bin/flock", "-x", lock.string(), "-c", "echo locked; read line"});
    ASSERT_TRUE(holder.waitForStdout("locked", 10s));
    const std::string waiting = "The image cache is locked by another process: waiting for " + lock.string();
    auto told = [&] {
        const std::string log = server.process().stdoutText();
        size_t n = 0;
        for (size_t at = log.find(waiting); at != std::string::npos; at = log.find(waiting, at + 1)) ++n;
        return n;
    };
    struct Row {
        const char* what;
        json call;
        std::string ended;  // logged once the call has ended
    };
    const std::vector<Row> rows = {
        {"a pull", pull, "pulling image " + remote + " cancelled by client"},
        {"a machine made from an image", vmCall("Create", {{"name", "vm-waiting"}, {"image", "base"}}),
         "Failed to create VM vm-waiting from image base with error: 'the call was cancelled'"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        ChildProcess caller(clientArgv(clientPlan(server.socketPath(), {rows[i].call}), dir.path()));
        ASSERT_TRUE(eventually([&] { return told() == i + 1; }, 20s)) << server.process().stdoutText();
        caller.kill();
        EXPECT_TRUE(eventually([&] { return server.process().stdoutText().find(rows[i].ended) != std::string::npos; },
                               20s))
            << server.process().stdoutText();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(server.dataHome() / "tesk" / "data" / "vm-waiting")));

    // Once the lock is let go the same calls go through.
    holder.writeStdin("go\n");
    holder.closeStdin();
    ASSERT_TRUE(holder.wait(10s));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto run = runClient(clientPlan(server.socketPath(), {row.call}), dir.path());
        EXPECT_EQ(run.status()["code"], "OK") << run.status().dump();
    }
    EXPECT_EQ(server.stop().status, 0);
}

// A machine made from an image on a volume too small for it, with the
// cache cleaned: the eviction takes the old image, never the one the
// machine is made from, and the machine is made.
TEST(CacheLock, AMachineMadeWithTheCacheCleanedKeepsTheImageItIsMadeFrom) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a volume";
    TempDir dir("tesk-evict-source");
    EngineServer server(dir.path());
    fs::create_directories(server.dataHome());
    // What a machine needs beyond its image, and a little.
    const std::string size = "size=" + std::to_string(kSpaceSafetyMargin + (256ull << 20));
    ASSERT_EQ(::mount("tesk-evict", server.dataHome().c_str(), "tmpfs", 0, size.c_str()), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{server.dataHome()};
    ASSERT_TRUE(server.start()) << server.process().stdoutText();
    const fs::path source = server.imageDir() / "source", old = server.imageDir() / "old";
    makeLocalImage(source);
    makeLocalImage(old);
    {
        // The old image leaves less free than the machine needs.
        const int fd = ::open((old / "disk.img").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fallocate(fd, 0, 0, off_t(320) << 20), 0) << std::strerror(errno);
        ::close(fd);
    }
    // The source is the older of the two: the eviction would take it first.
    for (const auto& [image, at] : {std::pair{source, "@1000"}, std::pair{old, "@2000"}}) {
        ASSERT_EQ(runProcess({"touch", "-a", "-d", at, image.string()}, EnvChanges{}).status, 0);
    }

    auto run = runClient(clientPlan(server.socketPath(), {vmCall("Create", {{"name", "vm-evict"}, {"image", "source"},
                                                                          {"cleanCache", true}})}),
                         dir.path());
    EXPECT_EQ(run.status()["code"], "OK") << run.status().dump();
    EXPECT_TRUE(fs::exists(source / "disk.img"));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(server.stop().status, 0);
}

}  // namespace
}  // namespace tesk::test
