/*
 * Runs image bundles through validation, copying, deletion, saving from a machine, locking and
 * change of owner, and checks what is left on disk. Two layouts recur: a repository whose tags are
 * symbolic links to a content directory, and a single directory that is itself the bundle. Tests
 * build these with the fixture's helpers, act through store() or an ImageBundle, and read the tree
 * back. The tests of interrupted and disturbed copies install hooks that run inside the copy;
 * these refer to local variables and have to be cleared before those go away.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ImageStoreFixture.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Image/StoreCopy.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

class ImageBundleTest : public ImageStoreTest {
protected:
    // Goes through the store's own reference parsing, so a test can write "host/img:latest" where
    // copy wants a location.
    static ImageStore::Location at(const std::string& reference) {
        return store().locate(ImageNameComponents(reference));
    }
};

TEST_F(ImageBundleTest, ValidationNamesTheMissingDirectoryOrAnyMissingFile) {
    fs::path missing = imageDir() / "nothing";
    try {
        ImageBundle(missing).validateBundle();
        FAIL();
    } catch (const ImageBundleError& error) {
        EXPECT_EQ(error.errorMessage(), "Image " + missing.string() + " does not exist");
    }
    // The third argument of makeBundle leaves that one file out. The thrown message stays general
    // for an incomplete bundle; the path of the absent file comes from getMissingBundleFiles,
    // which must list that one and no other.
    for (const char* file : {"config.json", "disk.img", "disk-aux.img", "metadata.json"}) {
        SCOPED_TRACE(file);
        fs::path dir = imageDir() / ("without-" + std::string(file));
        makeBundle(dir, "x", file);
        ImageBundle bundle(dir);
        EXPECT_FALSE(bundle.isValidBundle());
        EXPECT_EQ(bundle.getMissingBundleFiles(), std::vector<std::string>{(dir / file).string()});
        try {
            bundle.validateBundle();
            FAIL();
        } catch (const ImageBundleError& error) {
            EXPECT_EQ(error.errorMessage(), "Invalid image bundle");
        }
    }
    makeBundle(imageDir() / "whole");
    EXPECT_TRUE(ImageBundle(imageDir() / "whole").isValidBundle());
}

TEST_F(ImageBundleTest, ErrorMessagesPrintSizesInGiB) {
    // 5 << 29 is five halves of a GiB, so it prints as 2.5G and shows that the fraction is kept.
    EXPECT_EQ(ImageBundleError::insufficientSpace(10ull << 30, 5ull << 29).errorMessage(),
              "Insufficient space: 10.0G required, 2.5G available");
    EXPECT_EQ(ImageBundleError::insufficientTotalSpace(3ull << 30, 1ull << 30).errorMessage(),
              "Insufficient total space: 3.0G required, 1.0G total");
    EXPECT_EQ(ImageLockError::imageLocked(ImageLockOperation::imageImport).errorMessage(),
              "Image is already being imported");
    EXPECT_EQ(ImageLockError::couldNotAcquireLock("No such file or directory").errorMessage(),
              "Could not acquire lock on image bundle: No such file or directory");
}

TEST_F(ImageBundleTest, CopyToAnotherTagOfTheSameRepositoryOnlyAddsALink) {
    fs::path content = makeTagged("host/img", digest('a'), {"latest"});
    ImageBundle destination = store().copy(at("host/img:latest"), at("host/img:stable"));

    EXPECT_EQ(fs::read_symlink(imageDir() / "host/img/stable"), content);
    EXPECT_EQ(destination.baseURL, imageDir() / "host/img/stable");
    // Counts hidden entries as well, so three also rules out a leftover partial copy or a second
    // content directory.
    size_t entries = std::distance(fs::directory_iterator(imageDir() / "host/img"), fs::directory_iterator());
    EXPECT_EQ(entries, 3u);  // content, latest, stable
}

TEST_F(ImageBundleTest, CopyToAnotherRepositoryReplacesAnOldContentCopyAndTag) {
    makeTagged("host/img", digest('a'), {"latest"});
    // A stale copy of the same digest, and a tag pointing elsewhere.
    fs::path staleContent = makeTagged("other/img", digest('a'), {});
    // The stale copy has the digest being copied, so the new content must land on this very path.
    // The changed text tells the two apart: after the copy, disk.img must again read as the digest
    // followed by ":disk.img".
    writeText(staleContent / "disk.img", "stale");
    fs::path otherContent = makeTagged("other/img", digest('b'), {"v1"});

    ImageBundle destination = store().copy(at("host/img:latest"), at("other/img:v1"));

    EXPECT_EQ(fs::read_symlink(imageDir() / "other/img/v1"), staleContent);
    EXPECT_EQ(readText(staleContent / "disk.img"), digest('a') + ":disk.img");
    // v1 was the one tag on this content and now points elsewhere, yet the copy does not delete
    // what the tag used to lead to.
    EXPECT_TRUE(fs::exists(otherContent));
    EXPECT_TRUE(destination.isValidBundle());
    // No half-finished copies are left beside it.
    for (const auto& entry : fs::directory_iterator(imageDir() / "other/img")) {
        // The iterator skips "." and "..", so a leading dot here means a real hidden entry.
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

// Copies killed before their swap leave hidden partials, often gigabytes:
// the next Copy beside them removes those, but not what a running Copy holds
// nor hidden entries of other kinds.
TEST_F(ImageBundleTest, ACopyRemovesWhatKilledCopiesLeftButNotARunningCopysPartial) {
    makeTagged("host/img", digest('a'), {"latest"});
    const fs::path repository = imageDir() / "other/img";
    const fs::path dead = repository / ("." + digest('a') + ".copy-0123456789abcdef");
    const fs::path running = repository / ("." + digest('b') + ".copy-fedcba9876543210");
    // Neither has the form of the two partials above: the first has no digest or ".copy-" part,
    // and the second ends in a word where those have sixteen hex digits.
    const fs::path others[] = {repository / ".notes", repository / ("." + digest('c') + ".copy-unfinished")};
    for (const auto& dir : {dead, running}) makeBundle(dir, "partial");
    for (const auto& dir : others) fs::create_directories(dir);
    // A running Copy holds its partial for as long as it lives.
    const int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file description, so this one counts against the copy although
    // both run in the same process. The descriptor stays open until the checks are done, since
    // closing it would drop the lock.
    ASSERT_EQ(::flock(held, LOCK_SH), 0);

    store().copy(at("host/img:latest"), at("other/img:v1"));

    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(ImageBundle(running).isValidBundle());
    for (const auto& dir : others) EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_TRUE(ImageBundle(imageDir() / "other/img/v1").isValidBundle());
    ::close(held);
}

// A Copy stopped after its first file leaves its destination's name free:
// no empty directory there, nothing hidden beside it; the same Copy then
// succeeds. An empty directory at the name (what an older Copy cut short
// left) is no image, and the Copy takes its place.
TEST_F(ImageBundleTest, ACopyCutShortLeavesItsNameFreeForTheSameCopy) {
    makeBundle(imageDir() / "saved", "s");
    makeTagged("host/img", digest('a'), {"latest"});
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        fs::path name;  // what the Copy makes
        fs::path made;  // the first directory it makes on the way
        bool emptyFirst;
    };
    const Case cases[] = {
        {"single directory", "saved:latest", "kcp:latest", "kcp", "kcp", false},
        {"single directory over an empty one", "saved:latest", "left:latest", "left", "left", true},
        {"tag into a new repository", "host/img:latest", "fresh/repo:v1", "fresh/repo/v1", "fresh", false},
        {"tag into an empty repository", "host/img:latest", "empty/repo:v1", "empty/repo/v1", "empty/repo", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.emptyFirst) fs::create_directories(imageDir() / c.made);
        int files = 0;
        // The hook returns the error number to fail with, or 0 to go on. It counts regular files
        // lying directly in a ".copy-" directory: the first raises files to 1 and passes, the
        // second raises it to 2 and gets EIO. Other paths are not counted, because the conditions
        // before ++files already failed.
        DurableFiles::setFailureForTesting([&](const fs::path& path) {
            const bool inPartial = path.parent_path().filename().string().find(".copy-") != std::string::npos;
            return inPartial && fs::is_regular_file(path) && ++files == 2 ? EIO : 0;
        });
        EXPECT_THROW(store().copy(at(c.from), at(c.to)), ImageDurabilityError);
        // Cleared before the retry, and before files, which it refers to, goes out of scope.
        DurableFiles::setFailureForTesting({});
        // Still 2, so the copy asked about no further file after the failure.
        EXPECT_EQ(files, 2);
        // For "fresh/repo:v1" this checks "fresh", so the parents the copy made on its way are
        // gone too. Where the directory was there beforehand, its fate is left to the next check.
        if (!c.emptyFirst) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(imageDir() / c.made)));
        }
        // symlink_status does not follow links, so a dangling tag would be noticed. In the "left"
        // case the name is the empty directory made above, so the failed copy must have taken that
        // away as well.
        EXPECT_FALSE(fs::exists(fs::symlink_status(imageDir() / c.name)));
        EXPECT_EQ(hiddenBelow(imageDir()), std::vector<fs::path>{});

        ImageBundle copied = store().copy(at(c.from), at(c.to));
        EXPECT_TRUE(copied.isValidBundle());
        EXPECT_TRUE(ImageBundle(imageDir() / c.name).isValidBundle());
        EXPECT_EQ(hiddenBelow(imageDir()), std::vector<fs::path>{});
    }
    // What lies at a name and is no whole image is never replaced.
    fs::create_directories(imageDir() / "taken");
    // One file is enough to set this apart from the empty "left" directory, which a copy may
    // replace.
    writeText(imageDir() / "taken/notes", "kept");
    try {
        store().copy(at("saved:latest"), at("taken:latest"));
        ADD_FAILURE() << "the copy replaced a directory that is no image";
    } catch (const ImageBundleError& error) {
        EXPECT_EQ(error.kind, ImageBundleError::Kind::alreadyExists);
    }
    EXPECT_EQ(readText(imageDir() / "taken/notes"), "kept");
    EXPECT_EQ(hiddenBelow(imageDir()), std::vector<fs::path>{});
}

// What is put in place of the image a Copy checked at its destination, after
// the check, is put back there and refuses the Copy; neither it nor the image
// moved away loses anything.
TEST_F(ImageBundleTest, ACopyReplacesOnlyTheImageItCheckedAtItsName) {
    makeBundle(imageDir() / "saved", "s");
    const fs::path target = imageDir() / "target", away = imageDir() / "away";
    // Clears the hook even when the test is left early by an exception, because the hook refers to
    // target, away and the current case.
    struct Reset {
        ~Reset() { imagestore::setCopyCheckedHookForTesting({}); }
    } reset;
    struct Case {
        const char* what;
        std::function<void()> putInPlace;
        std::string kept;  // a file at the name afterwards, and its text
        std::string text;
    };
    const Case cases[] = {
        {"a directory holding a file",
         [&] {
             fs::create_directory(target);
             writeText(target / "notes", "theirs");
         },
         "notes", "theirs"},
        {"another whole image", [&] { makeBundle(target, "other"); }, "disk.img", "other:disk.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both names are emptied first, because the round before left its replacement at target
        // and the old image at away.
        for (const auto& p : {target, away}) fs::remove_all(p);
        makeBundle(target, "old");
        // Runs inside the copy, between its check of the destination and the swap. The checked
        // image moves to away and something else takes its name, so the copy has to notice that
        // the name now leads to a different directory.
        imagestore::setCopyCheckedHookForTesting([&] {
            fs::rename(target, away);
            c.putInPlace();
        });
        try {
            store().copy(at("saved:latest"), at("target:latest"));
            ADD_FAILURE() << "the copy replaced what it did not check";
        } catch (const ImageBundleError& error) {
            EXPECT_EQ(error.kind, ImageBundleError::Kind::alreadyExists);
        }
        imagestore::setCopyCheckedHookForTesting({});
        // The replacement is still at the name, and the image that was checked is still whole
        // where the hook moved it.
        EXPECT_EQ(readText(target / c.kept), c.text);
        EXPECT_EQ(readText(away / "disk.img"), "old:disk.img");
        EXPECT_EQ(hiddenBelow(imageDir()), std::vector<fs::path>{});
    }
}

TEST_F(ImageBundleTest, CopyOfASingleDirectoryImageCopiesItAndLinksAnotherTagInside) {
    makeBundle(imageDir() / "saved", "s");
    store().copy(at("saved:latest"), at("copy:latest"));
    EXPECT_TRUE(ImageBundle(imageDir() / "copy").isValidBundle());
    // With the tag "latest" the directory itself is the image, and no link is made inside it.
    EXPECT_FALSE(fs::is_symlink(imageDir() / "copy/latest"));

    store().copy(at("saved:latest"), at("tagged:v2"));
    // With another tag the content still fills the directory itself, and the link inside points
    // back to the directory that holds it.
    EXPECT_EQ(fs::read_symlink(imageDir() / "tagged/v2"), imageDir() / "tagged");
    EXPECT_EQ(readText(imageDir() / "tagged/disk.img"), "s:disk.img");
}

TEST_F(ImageBundleTest, CopyOntoItselfKeepsTheContent) {
    fs::path content = makeTagged("host/img", digest('a'), {"latest"});
    // Source and destination content are the same path here, so clearing the destination before
    // copying would destroy the source.
    store().copy(at("host/img:latest"), at("host/img:latest"));
    EXPECT_TRUE(ImageBundle(content).isValidBundle());
    EXPECT_EQ(fs::read_symlink(imageDir() / "host/img/latest"), content);
}

TEST_F(ImageBundleTest, DeleteRemovesOnlyWhatTheTagAloneUses) {
    // Two tags on one content: the link goes, content and other tag stay.
    fs::path shared = makeTagged("host/img", digest('a'), {"one", "two"});
    store().remove(imageDir() / "host/img/one");
    EXPECT_FALSE(fs::exists(fs::symlink_status(imageDir() / "host/img/one")));
    EXPECT_TRUE(ImageBundle(imageDir() / "host/img/two").isValidBundle());

    // Another tag on other content: this content and link go.
    fs::path other = makeTagged("host/img", digest('b'), {"three"});
    store().remove(imageDir() / "host/img/three");
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::exists(shared));

    // The last tag: the repository goes, a longer repository below it stays.
    makeTagged("host/img/tools", digest('c'), {"latest"});
    store().remove(imageDir() / "host/img/two");
    EXPECT_FALSE(fs::exists(shared));
    // "host/img" itself has to stay as a directory, because the longer repository lives below it.
    EXPECT_TRUE(ImageBundle(imageDir() / "host/img/tools/latest").isValidBundle());
    EXPECT_FALSE(fs::exists(fs::symlink_status(imageDir() / "host/img/two")));

    store().remove(imageDir() / "host/img/tools/latest");
    EXPECT_FALSE(fs::exists(imageDir() / "host/img/tools"));
}

TEST_F(ImageBundleTest, DeleteDoesNotCountAHalfMadeTagLink) {
    // A crash between making and renaming a tag link leaves a hidden one.
    fs::path content = makeTagged("host/img", digest('a'), {"one"});
    // The hidden link points at the same content. Counted as a second tag it would keep that
    // content after its last real tag is removed, and keep the repository from going away.
    fs::create_directory_symlink(content, imageDir() / "host/img/.two.link-1234");
    store().remove(imageDir() / "host/img/one");
    EXPECT_FALSE(fs::exists(content));
    EXPECT_FALSE(fs::exists(fs::symlink_status(imageDir() / "host/img")));
}

TEST_F(ImageBundleTest, DeleteThroughALinkedParentRemovesOnlyTheBundle) {
    // The data home reached through a link must not make the bundle look
    // like a tag link whose repository is the whole store.
    makeBundle(imageDir() / "keep");
    makeBundle(imageDir() / "gone");
    fs::path linkedStore = dataDir() / "linked-images";
    fs::create_directory_symlink(imageDir(), linkedStore);
    // "gone" is a plain directory, but its resolved path differs from the one given because a
    // parent is a link. Comparing those two paths alone would take it for a tag.
    store().remove(linkedStore / "gone");
    EXPECT_FALSE(fs::exists(imageDir() / "gone"));
    EXPECT_TRUE(ImageBundle(imageDir() / "keep").isValidBundle());
}

TEST_F(ImageBundleTest, SaveFromMachineWritesAVersionedConfigurationAndCopiesTheFiles) {
    fs::path vmDir = makeMachine("vm1");
    {
        // A sparse disk stays sparse in the image.
        std::ofstream(vmDir / "disk.img").close();
        fs::resize_file(vmDir / "disk.img", 256ull << 20);
        std::fstream f(vmDir / "disk.img", std::ios::in | std::ios::out | std::ios::binary);
        // Four bytes at 100 MiB in a 256 MiB file leave holes on both sides of the data.
        f.seekp(100 << 20);
        f << "data";
    }
    ImageBundle bundle = store().bundle(imageDir() / "saved");
    bundle.saveFromMachine(vmDir);
    EXPECT_TRUE(bundle.isValidBundle());
    auto version = ImageVersion(bundle.configURL()).version;
    ASSERT_TRUE(version);
    EXPECT_EQ(version->size(), 36u);
    EXPECT_EQ(fs::file_size(bundle.diskURL()), 256ull << 20);
    // The length stays at 256 MiB while less than 16 MiB is allocated; a copy that wrote the holes
    // out as zeros would go far over that.
    EXPECT_LT(getAllocatedSize(bundle.diskURL()), 16ull << 20);
    EXPECT_EQ(readText(bundle.diskAuxURL()), "aux");

    auto details = bundle.info();
    ASSERT_TRUE(details);
    EXPECT_EQ(details->image, "saved");
    // A single-directory image has no tag to report.
    EXPECT_EQ(details->tag, "");
    EXPECT_EQ(details->imageID.substr(0, 7), "sha256:");
    // 7 characters of "sha256:" and 64 hex digits.
    EXPECT_EQ(details->imageID.size(), 71u);
}

TEST_F(ImageBundleTest, SaveFromLegacyMachineFailsWithoutLeavingAnEmptyDirectory) {
    fs::path vmDir = dataDir() / "legacy";
    // This directory holds no disk, and the configuration's hardware model is empty. The kind of
    // error is left open; what counts is that the target directory does not remain.
    writeText(vmDir / "config.json", "{\"UID\":\"x\",\"cpuCount\":2,\"hardwareModel\":\"\"}");
    ImageBundle bundle = store().bundle(imageDir() / "from-legacy");
    EXPECT_ANY_THROW(bundle.saveFromMachine(vmDir));
    EXPECT_FALSE(fs::exists(imageDir() / "from-legacy"));
}

TEST_F(ImageBundleTest, PullLockHeldByAnotherProcessFailsAtOnce) {
    fs::path staging = tmpDir() / "host/img" / digest('a');
    fs::create_directories(staging);
    fs::path disk = staging / "disk.img";
    // flock runs the command once it holds the lock, so seeing "locked" proves that the file is
    // taken before the test tries it.
    ChildProcess holder({"/usr/bin/flock", "-x", disk.string(), "-c", "echo locked; sleep 60"});
    ASSERT_TRUE(holder.waitForStdout("locked", std::chrono::seconds(10)));

    FileDescriptor dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    ImageBundle::Lock lock(dir.get(), "disk.img", ImageLockOperation::imagePull);
    auto start = std::chrono::steady_clock::now();
    try {
        lock.lock();
        FAIL();
    } catch (const ImageLockError& error) {
        EXPECT_EQ(error.errorMessage(), "Image is already being pulled");
    }
    // The holder would sleep for 60 seconds, so returning within two shows that lock() does not
    // wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    holder.kill();
    holder.wait(std::chrono::seconds(10));
    // A fresh Lock on the same file succeeds, so the failed attempt left nothing that stands in
    // the way.
    ImageBundle::Lock again(dir.get(), "disk.img", ImageLockOperation::imagePull);
    EXPECT_NO_THROW(again.lock());
}

TEST_F(ImageBundleTest, LockDoesNotFollowALinkedLockFile) {
    fs::create_directories(tmpDir() / "s");
    writeText(tmpDir() / "target", "keep");
    fs::create_symlink(tmpDir() / "target", tmpDir() / "s/disk.img");
    FileDescriptor dir(::open((tmpDir() / "s").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    try {
        // The constructor itself must throw: lock() is not called, and FAIL follows directly.
        ImageBundle::Lock lock(dir.get(), "disk.img", ImageLockOperation::imagePull);
        FAIL();
    } catch (const ImageLockError& error) {
        EXPECT_EQ(error.kind, ImageLockError::Kind::couldNotAcquireLock);
    }
}

TEST_F(ImageBundleTest, SetOwnerHandsTheTopDirectoryToTheUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to change owners";
    fs::path content = makeTagged("host/img", digest('a'), {"latest"});
    ImageBundle bundle = store().bundle(content);
    bundle.setOwner("nobody");
    // The list covers the directory above the repository, the content, a file in it and a tag
    // link. lstat reads the owner of the link itself; stat would report the content's owner and
    // hide a link that was passed over.
    for (const fs::path& path : {imageDir() / "host", content, content / "disk.img", imageDir() / "host/img/latest"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << path;
    }
    try {
        bundle.setOwner("no-such-user-here");
        FAIL();
    } catch (const ImageBundleError& error) {
        EXPECT_EQ(error.errorMessage(), "Failed to set image bundle owner: cannot get uid and gid");
    }
    try {
        // This path lies outside the image directory, so there is no top directory to hand over.
        store().bundle(tmpDir() / "elsewhere").setOwner("nobody");
        FAIL();
    } catch (const ImageBundleError& error) {
        EXPECT_EQ(error.errorMessage(),
                  "Failed to set image bundle owner: cannot get image bundle root for " + (tmpDir() / "elsewhere").string());
    }
}

}  // namespace
}  // namespace tesk::test
