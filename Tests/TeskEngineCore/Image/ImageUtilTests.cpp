#include <gtest/gtest.h>

#include <fcntl.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "ImageStoreFixture.hpp"
#include "Support/CapturedLog.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

class ImageUtilTest : public ImageStoreTest {};

TEST_F(ImageUtilTest, EmptyStoreOrOnlyTheLockFileListsNothing) {
    EXPECT_TRUE(store().list().empty());
    writeText(imageDir() / ".cache.lock", "");
    EXPECT_TRUE(store().list().empty());
}

TEST_F(ImageUtilTest, ListingShowsEveryTagAndSingleImageSortedCaseInsensitively) {
    makeTagged("localhost:5000/org/beta", digest('b'), {"v2", "V1"});
    makeTagged("Alpha", digest('a'), {"latest"});
    makeBundle(imageDir() / "saved");
    ImageConfiguration config;
    config.version = "abc";
    writeText(imageDir() / "saved/config.json", config.encoded());
    // Not images: a staging leftover, an incomplete directory, a dangling tag.
    makeBundle(imageDir() / "saved/.cache");
    makeBundle(imageDir() / "partial", "p", "disk.img");
    fs::create_directory_symlink(imageDir() / "nowhere", imageDir() / "Alpha/gone");
    // A tag leading out of the store is not one of its images.
    makeBundle(tmpDir() / "outside");
    fs::create_directory_symlink(tmpDir() / "outside", imageDir() / "Alpha/escape");

    auto images = store().list();
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& image : images) order.emplace_back(image.image, image.tag);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Alpha", "latest"}, {"localhost:5000/org/beta", "V1"}, {"localhost:5000/org/beta", "v2"}, {"saved", ""}};
    EXPECT_EQ(order, expected);

    EXPECT_EQ(images[0].imageID, digest('a'));
    EXPECT_EQ(images[1].imageID, images[2].imageID);
    // SHA-256 of "abc".
    EXPECT_EQ(images[3].imageID, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(images[3].spaceUsed, "0G");
    EXPECT_EQ(images[3].toOrderedJSONString(),
              "{\"image\":\"saved\",\"tag\":\"\",\"imageID\":\"" + images[3].imageID + "\",\"spaceUsed\":\"0G\",\"size\":\"0G\"}");
}

TEST_F(ImageUtilTest, ListingSkipsDirectoriesThatVanishAndLeavesOutWhatCannotBeRead) {
    makeTagged("host/first", digest('a'), {"v1"});
    makeTagged("host/second", digest('b'), {"v1"});
    makeTagged("host/third", digest('c'), {"v1"});
    makeBundle(imageDir() / "single");
    // Leftovers of a crash: a half-made tag link and a push's chunk folder.
    fs::create_directory_symlink(imageDir() / "host/first" / digest('a'), imageDir() / "host/first/.v2.link-1234");
    makeBundle(imageDir() / "host/first" / digest('a') / ".cache/push-1-2");

    auto names = [](const std::vector<ImageDetails>& images) {
        std::vector<std::string> out;
        for (const auto& image : images) out.push_back(image.image + ":" + image.tag);
        return out;
    };
    // The second repository removed just before the walk reads it.
    const fs::path doomed = imageDir() / "host/second";
    auto listed = store().list([&](const fs::path& dir) {
        if (dir == doomed) fs::remove_all(doomed);
    });
    EXPECT_EQ(names(listed), (std::vector<std::string>{"host/first:v1", "host/third:v1", "single:"}));

    // One entry that cannot be read is left out and named; the rest are
    // listed, whoever asks.
    makeBundle(imageDir() / "huge");
    {
        // A record past the bound, sparse: never read whole.
        std::ofstream(imageDir() / "huge/config.json", std::ios::trunc).close();
        fs::resize_file(imageDir() / "huge/config.json", 3ull << 30);
    }
    // A FIFO in the record's place: no record of the image's own.
    makeBundle(imageDir() / "fifo");
    fs::remove(imageDir() / "fifo/config.json");
    ASSERT_EQ(::mkfifo((imageDir() / "fifo/config.json").c_str(), 0644), 0);
    const fs::path broken = imageDir() / "host/third";
    ScopedCapturedLog log;
    listed = store().list([&](const fs::path& dir) {
        if (dir != broken) return;
        fs::remove_all(broken);
        fs::create_directory_symlink(broken, broken);  // a loop: ELOOP
    });
    EXPECT_EQ(names(listed), (std::vector<std::string>{"host/first:v1", "single:"}));
    const std::string warnings = [&] {
        std::string all;
        for (const auto& m : log.handler->messages(LogLevel::warning)) all += m + "\n";
        return all;
    }();
    for (const fs::path& named : {broken, imageDir() / "huge", imageDir() / "fifo"}) {
        EXPECT_NE(warnings.find("leaving out of the image list " + named.string() + ": "), std::string::npos)
            << warnings;
    }

    // Closed to the caller: a record, and a whole image directory; the
    // image directory itself closed is the listing's own failure.
    if (::geteuid() != 0) return;
    auto nobody = FileSystemIdentity::ofUser("nobody");
    ASSERT_TRUE(nobody);
    TempDir home("tesk-list-closed");
    ::chmod(home.path().c_str(), 0755);
    const StoreDirectories dirs{.image = home / "image", .tmp = home / "tmp", .data = home / "data"};
    for (const auto& d : {dirs.image, dirs.tmp, dirs.data}) fs::create_directories(d);
    for (const char* name : {"open", "closed-record", "closed-directory"}) makeBundle(dirs.image / name);
    fs::permissions(dirs.image / "closed-record/config.json", fs::perms::none);
    fs::permissions(dirs.image / "closed-directory", fs::perms::none);
    const ImageStore closed(dirs);
    {
        ActingAs as(*nobody);
        EXPECT_EQ(names(closed.list()), std::vector<std::string>{"open:"});
    }
    const auto all = log.handler->all();
    for (const char* name : {"closed-record", "closed-directory"}) {
        EXPECT_NE(all.find("leaving out of the image list " + (dirs.image / name).string()), std::string::npos) << all;
    }
    fs::permissions(dirs.image, fs::perms::none);
    {
        ActingAs as(*nobody);
        EXPECT_THROW(closed.list(), fs::filesystem_error);
    }
    fs::permissions(dirs.image, fs::perms::owner_all);
    fs::permissions(dirs.image / "closed-directory", fs::perms::owner_all);
}

TEST_F(ImageUtilTest, ImageWithoutAReadableVersionHasAnEmptyIdentifier) {
    makeBundle(imageDir() / "plain");
    writeText(imageDir() / "plain/config.json", "not json");
    auto images = store().list();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].imageID, "");
}

// The version is read in either form from one read of the file. No file of
// the image's own (none, or a plant in its place) is no version; a read that
// fails for another reason is raised instead of being taken for "no version".
TEST_F(ImageUtilTest, ImageVersionReadsEitherFormAndRaisesAFailedRead) {
    const fs::path dir = imageDir() / "versions";
    fs::create_directories(dir);
    ImageConfiguration current;
    current.version = "current-1";
    ImageConfiguration unversioned;
    nlohmann::json older = nlohmann::json::parse(
        readFile(sourceDir() / "Tests/TeskEngineCore/VM/Fixtures/legacy-image-config.json"));
    older["version"] = "older-1";
    writeText(dir / "valid.json", current.encoded());

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {"current form", [&](const fs::path& p) { writeText(p, current.encoded()); }, "current-1"},
        {"current form without one", [&](const fs::path& p) { writeText(p, unversioned.encoded()); }, std::nullopt},
        {"older form", [&](const fs::path& p) { writeText(p, older.dump()); }, "older-1"},
        {"neither form", [](const fs::path& p) { writeText(p, R"({"UID":"X","version":"v"})"); }, std::nullopt},
        {"no JSON", [](const fs::path& p) { writeText(p, "not json"); }, std::nullopt},
        {"missing", [](const fs::path&) {}, std::nullopt},
        {"link to a valid file", [&](const fs::path& p) { fs::create_symlink(dir / "valid.json", p); }, std::nullopt},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, std::nullopt},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path path = dir / ("config-" + std::to_string(n++) + ".json");
        c.make(path);
        EXPECT_EQ(ImageVersion(path).version, c.version) << c.what;
    }

    // No descriptor left for the open: the error, not a missing version.
    struct DescriptorLimit {
        struct rlimit saved {};
        explicit DescriptorLimit(rlim_t limit) {
            ::getrlimit(RLIMIT_NOFILE, &saved);
            struct rlimit tight = saved;
            tight.rlim_cur = limit;
            ::setrlimit(RLIMIT_NOFILE, &tight);
        }
        ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    };
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    std::error_code raised;
    {
        DescriptorLimit limit(static_cast<rlim_t>(lowestFree));
        try {
            (void)ImageVersion(dir / "valid.json");
        } catch (const std::system_error& error) {
            raised = error.code();
        }
    }
    EXPECT_EQ(raised, std::errc::too_many_files_open);
    EXPECT_EQ(ImageVersion(dir / "valid.json").version, "current-1");
}

TEST_F(ImageUtilTest, FindBundleResolvesTagsAndFallsBackToTheDirectory) {
    fs::path content = makeTagged("host/img", digest('a'), {"latest"});
    EXPECT_EQ(store().findBundle("host/img").baseURL, content);
    EXPECT_EQ(store().findBundle("host/img:latest").baseURL, content);

    // A missing tag in a repository with other tags: the repository is no image.
    EXPECT_THROW(store().findBundle("host/img:other"), ImageBundleError);

    // A single-directory image answers to any tag.
    makeBundle(imageDir() / "saved");
    EXPECT_EQ(store().findBundle("saved:whatever").baseURL, imageDir() / "saved");

    // Not a reference, but a directory of that name exists.
    makeBundle(imageDir() / "Upper_Case");
    EXPECT_EQ(store().findBundle("Upper_Case").baseURL, imageDir() / "Upper_Case");

    try {
        store().findBundle("nothing");
        FAIL();
    } catch (const ImageBundleError& error) {
        EXPECT_EQ(error.errorMessage(), "Image " + (imageDir() / "nothing").string() + " does not exist");
    }
}

TEST_F(ImageUtilTest, FindBundleNeverClimbsOutOfTheStore) {
    makeBundle(dataDir() / "escaped");
    EXPECT_THROW(store().findBundle("../escaped"), ImageNameError);
    // A tag link leading out of the store is not followed.
    makeBundle(tmpDir() / "outside");
    fs::create_directories(imageDir() / "host/img");
    fs::create_directory_symlink(tmpDir() / "outside", imageDir() / "host/img/latest");
    EXPECT_THROW(store().findBundle("host/img:latest"), ImageBundleError);
}

TEST_F(ImageUtilTest, CopyIntoMachineKeepsTheDiskSparseAndTouchesTheImage) {
    fs::path image = imageDir() / "saved";
    makeBundle(image);
    fs::resize_file(image / "disk.img", 1ull << 30);
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), old, 0), 0);

    fs::path vm = dataDir() / "vm";
    ImageUtil::copyImage(image, vm);
    EXPECT_EQ(fs::file_size(vm / "disk.img"), 1ull << 30);
    EXPECT_LT(getAllocatedSize(vm / "disk.img"), 1ull << 20);
    std::string head(10, '\0');
    std::ifstream(vm / "disk.img", std::ios::binary).read(head.data(), 10);
    EXPECT_EQ(head, "x:disk.img");
    EXPECT_TRUE(fs::exists(vm / "disk-aux.img"));
    EXPECT_TRUE(fs::exists(vm / "metadata.json"));
    EXPECT_FALSE(fs::exists(vm / "config.json"));
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_GT(st.st_atim.tv_sec, 1000);

    // A second copy onto existing files fails.
    EXPECT_THROW(ImageUtil::copyImage(image, vm), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace tesk::test
