// A root file hard-linked into what the machine user owns: the hand-over
// must not give it away and Save must not copy it into an image.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ImageStoreFixture.hpp"
#include "Support/TestSupport.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

class StoreHardLinkTest : public ImageStoreTest {};

struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(StoreHardLinkTest, ARootFileWithAnotherNameStaysRootsInHandOverAndSave) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    SystemUser user("teskhlink");
    ASSERT_TRUE(user.ok());
    TempDir outside("tesk-hlink");
    const fs::path secret = outside / "secret";
    writeText(secret, "root's own secret");
    ::chmod(secret.c_str(), 0600);

    enum class Operation { handOver, save };
    enum class Planted { rootHardLinked, rootSingle, usersOwn };
    struct Case {
        const char* name;
        Operation operation;
        Planted planted;
        bool accepted;  // the hand-over changes it / Save copies it
    } cases[] = {
        {"hand-over, root's file hard-linked", Operation::handOver, Planted::rootHardLinked, false},
        {"hand-over, root's file of one link", Operation::handOver, Planted::rootSingle, true},
        {"Save, root's file hard-linked", Operation::save, Planted::rootHardLinked, false},
        {"Save, root's file of one link", Operation::save, Planted::rootSingle, true},
        {"Save, the user's own file", Operation::save, Planted::usersOwn, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        auto plant = [&](const fs::path& at) {
            if (c.planted == Planted::rootHardLinked) {
                ASSERT_EQ(::link(secret.c_str(), at.c_str()), 0);
            } else {
                writeText(at, "a disk");
                if (c.planted == Planted::usersOwn) {
                    ASSERT_EQ(::chown(at.c_str(), user.uid(), user.gid()), 0);
                }
            }
        };
        if (c.operation == Operation::handOver) {
            const fs::path content = makeTagged("127.0.0.1:5000/hand", digest('a'), {"v1"});
            fs::remove(content / "disk.img");
            plant(content / "disk.img");
            store().bundle(imageDir() / "127.0.0.1:5000/hand/v1").setOwner(user.name());
            EXPECT_EQ(statOf(content / "disk.img").st_uid, c.accepted ? user.uid() : 0u);
            EXPECT_EQ(statOf(content / "config.json").st_uid, user.uid());
            EXPECT_EQ(statOf(content).st_uid, user.uid());
        } else {
            // The machine's bundle is the user's, as the server hands it over.
            const fs::path vmDir = makeMachine("vm");
            plant(vmDir / "disk.img");
            for (const char* file : {"", "config.json", "metadata.json", "disk-aux.img"}) {
                ASSERT_EQ(::chown((vmDir / file).c_str(), user.uid(), user.gid()), 0);
            }
            ImageBundle image = store().bundle(imageDir() / "saved");
            if (c.accepted) {
                EXPECT_NO_THROW(image.saveFromMachine(vmDir));
                EXPECT_EQ(readText(imageDir() / "saved/disk.img"), "a disk");
            } else {
                try {
                    image.saveFromMachine(vmDir);
                    ADD_FAILURE() << "saved a root file linked into the bundle";
                } catch (const fs::filesystem_error& error) {
                    EXPECT_EQ(error.code().value(), EPERM) << error.what();
                }
                EXPECT_FALSE(fs::exists(imageDir() / "saved/disk.img"));
            }
        }
        // The other name of the file is untouched either way.
        EXPECT_EQ(readText(secret), "root's own secret");
        EXPECT_EQ(statOf(secret).st_uid, 0u);
        EXPECT_EQ(statOf(secret).st_mode & 07777, 0600u);
    }
}

}  // namespace
}  // namespace tesk::test
