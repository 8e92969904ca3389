// Root's commands with a machine user work in that user's trees under the
// user's file-system identity, whichever command it is: what they make
// there is the user's, a link the user planted leads nowhere the user could
// not reach itself, and an unknown machine user stops them before they
// touch anything.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "CLITestSupport.hpp"
#include "Support/SwapLoop.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

const std::string legacyMachineConfig =
    R"({"UID":"0F7E4A5C-2B1D-4C3E-9A8B-7D6C5E4F3A2B","hardwareModel":"aGFyZHdhcmUtbW9kZWw=",)"
    R"("machineIdentifier":"bWFjaGluZS1pZGVudGlmaWVy","installed":true,"diskSizeGB":40,"cpuCount":2,)"
    R"("memorySizeMB":4096,"memorySize":4294967296,"restoreImage":"default","graphicalConsole":true,)"
    R"("serialConsole":false,"displayWidth":1920,"displayHeight":1080,"displayDPI":96})";

uid_t ownerOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

TEST(CLIRootCommandIdentity, AsRootEveryStoreCommandWorksAsTheMachineUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    RootHomeWithUser root("teskcmd", "tesk-root-commands");
    ASSERT_TRUE(root.ready());
    auto& [user, home, asRoot, server] = root;
    const fs::path engine = home.dataHome() / "tesk";
    const fs::path images = engine / "image", data = engine / "data";
    const fs::path fixtures = sourceDir() / "Tests/TeskEngineCore/VM/Fixtures";

    // Root's: a machine bundle in a root-only directory.
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside / "machine");
    ::chmod(outside.c_str(), 0700);
    writeFile(outside / "machine" / "config.json", legacyMachineConfig);
    const std::string before = treeFingerprint(outside);

    // The machine user's own: an older machine bundle and an older image,
    // and a machine directory that is a link to root's bundle.
    runAs(user,
          "mkdir \"$1/own\" \"$2/own-image\" && printf '%s' \"$3\" > \"$1/own/config.json\" && "
          "cp \"$4\" \"$2/own-image/config.json\" && : > \"$2/own-image/disk.img\" && "
          ": > \"$2/own-image/disk-aux.img\" && ln -s \"$5\" \"$1/linked\"",
          {data.string(), images.string(), legacyMachineConfig, (fixtures / "legacy-image-config.json").string(),
           (outside / "machine").string()});

    struct Case {
        std::string name;
        std::vector<std::string> args;
        EnvChanges env;
        int status;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"a machine's update through a planted link",
         {"vm", "update-configuration", "--name", "linked", "--cpu-count", "3"},
         asRoot,
         1,
         [] {}},
        {"an older machine converted and updated",
         {"vm", "update-configuration", "--name", "own", "--cpu-count", "3"},
         asRoot,
         0,
         [&] {
             for (const char* file : {"config.json", "metadata.json"}) {
                 EXPECT_EQ(ownerOf(data / "own" / file), user.uid()) << file << " is not the machine user's";
             }
         }},
        {"an older image split",
         {"image", "split-configuration", "own-image"},
         asRoot,
         0,
         [&] {
             for (const char* file : {"config.json", "metadata.json"}) {
                 EXPECT_EQ(ownerOf(images / "own-image" / file), user.uid()) << file << " is not the machine user's";
             }
         }},
        {"an unknown machine user",
         {"vm", "update-configuration", "--name", "own", "--cpu-count", "5"},
         {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", "tesk-no-such-user"}},
         1,
         [&] { EXPECT_EQ(nlohmann::json::parse(readFile(data / "own" / "config.json"))["cpu"], 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = home.run(c.args, c.env);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        c.check();
        EXPECT_EQ(treeFingerprint(outside), before) << "root's bundle changed";
    }
    auto unknown = home.run({"image", "split-configuration", "own-image"},
                            {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", "tesk-no-such-user"}});
    EXPECT_EQ(unknown.err, "Error: the machine user tesk-no-such-user named in TESK_ENGINE_VIRTUAL_MACHINE_USER does not exist\n");
}

}  // namespace
}  // namespace tesk::test
