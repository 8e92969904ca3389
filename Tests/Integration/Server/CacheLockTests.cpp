// The image cache's lock file of a root server's store, whoever made it:
// root's own command without a machine user, the machine user, or the
// server. Every call that takes it (a machine made from an image, a pull, an
// eviction) takes it whatever its owner and mode, and one that cannot names
// the file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    auto pushed = runClient(clientPlan(server.socketPath(),
                                       {imageCall("Push", "ImagePushRequest", "ImagePushResponse",
                                                  {{"localName", "base"}, {"remoteName", remote}, {"insecure", true}},
                                                  true)}),
                            dir.path());
    ASSERT_EQ(pushed.status()["code"], "OK") << pushed.status().dump();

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

}  // namespace
}  // namespace tesk::test
