/*
 * Checks that CheckedDirectory, which works on names below a directory it has opened, is not led
 * elsewhere by links, renames or exchanges. A test builds a tree in a TempDir, opens a top with
 * openTop, goes down from there with open or make, and reads refusals as errno values through
 * errnoOf. A Decoy stands where the planted links point and has to be unchanged at the end. Some
 * tests change a name between opening a directory and using it, either by plain renames or by a
 * SwapLoop running alongside.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Support/SwapLoop.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/BeneathPath.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Turns a thrown filesystem_error into its errno value, and gives 0 when the call returns
// normally. Another type of exception passes through and fails the test.
int errnoOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const fs::filesystem_error& error) {
        return error.code().value();
    }
    return 0;
}

// The chmod sets the exact mode, since the umask does not apply to it as it does to a newly
// created file.
void makeFile(const fs::path& path, const std::string& text = "x", mode_t mode = 0644) {
    test::writeFile(path, text);
    ::chmod(path.c_str(), mode);
}

// Both ways of resolving: the kernel's openat2 and the component walk.
class BeneathPathResolve : public ::testing::TestWithParam<bool> {
protected:
    // The switch is global and outlives the test object, so TearDown has to set it back or later
    // tests would run with the walk only.
    void SetUp() override { setBeneathWalkOnlyForTesting(GetParam()); }
    void TearDown() override { setBeneathWalkOnlyForTesting(false); }
};

TEST_P(BeneathPathResolve, OpensOnlyRealDirectoriesBelowTheTop) {
    TempDir dir;
    test::Decoy decoy(dir / "decoy");
    fs::create_directories(dir / "top/a/b");
    fs::create_directory_symlink(decoy.path(), dir / "top/a/link");
    // This link stays inside the top, so its ELOOP below shows that links are refused for being
    // links, not for where they lead.
    fs::create_directory_symlink("b", dir / "top/a/relative");
    makeFile(dir / "top/a/file");
    CheckedDirectory top = CheckedDirectory::openTop(dir / "top");

    // An expected 0 means the open succeeds. "a/../a/b" would end at a directory inside the top,
    // yet it is refused with EXDEV like a path that really leaves it.
    struct Case {
        const char* relative;
        int expected;
    } cases[] = {
        {"a/b", 0},          {"a/./b", 0},          {"a/b/", 0},          {"", 0},
        {"a/link", ELOOP},   {"a/link/inner", ELOOP}, {"a/relative", ELOOP},
        {"a/file", ENOTDIR}, {"a/missing", ENOENT}, {"a/missing/b", ENOENT},
        {"a/../a/b", EXDEV}, {"..", EXDEV},         {"/etc", EXDEV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(errnoOf([&] { top.open(c.relative); }), c.expected);
    }
    // Only absence becomes an empty result; a link at the name still throws, so a caller cannot
    // mistake it for a missing directory.
    EXPECT_FALSE(top.openIfPresent("a/missing"));
    EXPECT_EQ(errnoOf([&] { top.openIfPresent("a/link"); }), ELOOP);
    // The message names the path.
    try {
        top.open("a/link");
        // Reached only if the open did not throw; FAIL then ends the test.
        FAIL();
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.path1(), dir / "top/a/link");
    }
    EXPECT_TRUE(decoy.unchanged());
}

TEST_P(BeneathPathResolve, MakesMissingComponentsButNeverThroughALink) {
    TempDir dir;
    test::Decoy decoy(dir / "decoy");
    fs::create_directories(dir / "top/a");
    fs::create_directory_symlink(decoy.path(), dir / "top/a/link");
    CheckedDirectory top = CheckedDirectory::openTop(dir / "top");

    CheckedDirectory made = top.make("a/new/deeper", 0750);
    EXPECT_TRUE(fs::is_directory(dir / "top/a/new/deeper"));
    EXPECT_EQ(made.path(), dir / "top/a/new/deeper");
    // The part before the link is valid, so the refusal has to come midway, before "planted" is
    // made in the decoy.
    EXPECT_EQ(errnoOf([&] { top.make("a/link/planted"); }), ELOOP);
    EXPECT_EQ(errnoOf([&] { top.make("a/../escape"); }), EXDEV);
    EXPECT_FALSE(fs::exists(dir / "escape"));
    EXPECT_TRUE(decoy.unchanged());
}

// Runs each TEST_P twice, false giving the suffix Kernel and true the suffix Walk, so both ways
// must give the same errno values.
INSTANTIATE_TEST_SUITE_P(KernelAndWalk, BeneathPathResolve, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Walk") : std::string("Kernel"); });

TEST(BeneathPath, RemovesTreesWithoutFollowingLinks) {
    TempDir dir;
    test::Decoy decoy(dir / "decoy");
    fs::create_directories(dir / "top/tree/sub/deeper");
    makeFile(dir / "top/tree/sub/deeper/file");
    fs::create_directory_symlink(decoy.path(), dir / "top/tree/sub/link");
    // The tree holds a link to a directory, a link to a file and a fifo, so the removal has to
    // take out entries that are neither plain files nor directories.
    fs::create_symlink(decoy.path() / "secret", dir / "top/tree/file-link");
    ::mkfifo((dir / "top/tree/fifo").c_str(), 0644);
    fs::create_directory_symlink(decoy.path(), dir / "top/entry-link");
    CheckedDirectory top = CheckedDirectory::openTop(dir / "top");

    EXPECT_TRUE(top.removeTree("tree"));
    EXPECT_FALSE(fs::exists(dir / "top/tree"));
    // A link as the entry itself: the link goes, not what it names.
    EXPECT_TRUE(top.removeTree("entry-link"));
    // symlink_status looks at the link itself, so even a link left dangling would count as still
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top/entry-link")));
    // A missing entry is reported by false, while a name that is not a single plain component is
    // an error: ".." and "a/b" both give EINVAL.
    EXPECT_FALSE(top.removeTree("missing"));
    EXPECT_EQ(errnoOf([&] { top.removeTree(".."); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { top.removeTree("a/b"); }), EINVAL);

    fs::create_directories(dir / "top/kept/x");
    makeFile(dir / "top/kept/y");
    // Empties the directory but keeps it, unlike removeTree.
    top.open("kept").removeContents();
    EXPECT_TRUE(fs::is_empty(dir / "top/kept"));
    EXPECT_TRUE(decoy.unchanged());
}

TEST(BeneathPath, RemovingAHeldDirectoryLeavesWhateverElseBearsItsName) {
    struct Case {
        const char* what;
        // Done to the name between the hold and the removal.
        std::function<void(const fs::path& top)> meanwhile;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"still at its name", [](const fs::path&) {}, true},
        {"renamed away, a full directory put at its name",
         [](const fs::path& top) {
             // The handle opened as "held" keeps referring to this directory under its new name
             // "moved", while the name leads to the replacement.
             fs::rename(top / "held", top / "moved");
             fs::create_directories(top / "other/sub");
             makeFile(top / "other/sub/file");
             fs::rename(top / "other", top / "held");
         },
         false},
        {"renamed away, a link put at its name",
         [](const fs::path& top) {
             fs::rename(top / "held", top / "moved");
             fs::create_directories(top / "other");
             makeFile(top / "other/file");
             fs::create_directory_symlink(top / "other", top / "held");
         },
         false},
        {"renamed away", [](const fs::path& top) { fs::rename(top / "held", top / "moved"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "top/held/inner");
        makeFile(dir / "top/held/inner/file");
        CheckedDirectory top = CheckedDirectory::openTop(dir / "top");
        CheckedDirectory held = top.open("held");
        c.meanwhile(dir / "top");
        // The result tells whether the name itself was removed, so it is false in every case where
        // the held directory had been renamed away.
        EXPECT_EQ(top.removeHeld("held", held), c.removed);
        // What was held is emptied wherever it went; nothing else is touched.
        if (c.removed) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top/held")));
        } else {
            EXPECT_TRUE(fs::is_empty(dir / "top/moved"));
            // Exists only in the link case, where removing through the new link would have deleted
            // this file. In the full directory case "other" was renamed to "held", which the next
            // check covers.
            if (fs::exists(dir / "top/other")) {
                EXPECT_TRUE(fs::exists(dir / "top/other/file"));
            }
            if (fs::exists(dir / "top/held/sub")) {
                EXPECT_TRUE(fs::exists(dir / "top/held/sub/file"));
            }
        }
    }
}

// An exchange keeps only the entry that was checked: anything else that
// came out goes back to the other name, and what cannot (that name keeps
// changing) is set at the spare name there; the own side never keeps what
// was not its own or the checked one.
TEST(BeneathPath, AnExchangeKeepsOnlyTheCheckedEntryAndPutsAnythingElseBack) {
    TempDir dir;
    const fs::path own = dir / "top/own", place = dir / "top/place";
    // Rebuilds both sides, with "mine" in own and "checked" and "other" in place. The marker file
    // holds the entry's first name, so an entry can be recognised wherever it is moved.
    auto reset = [&] {
        fs::remove_all(dir / "top");
        for (const char* name : {"mine", "checked", "other"}) {
            const fs::path at = (std::string(name) == "mine" ? own : place) / name;
            fs::create_directories(at);
            makeFile(at / "marker", name);
        }
    };
    auto marker = [](const fs::path& at) { return test::readFile(at / "marker"); };

    reset();
    CheckedDirectory ownDir = CheckedDirectory::openTop(own), placeDir = CheckedDirectory::openTop(place);
    EXPECT_TRUE(ownDir.exchangeIfHolding("mine", placeDir, "checked", placeDir.open("checked"), "spare"));
    EXPECT_EQ(marker(own / "mine"), "checked");
    EXPECT_EQ(marker(place / "checked"), "mine");

    // Another entry renamed to the name after the check goes back there.
    reset();
    // The handles must be opened anew after a reset, since the old ones refer to directories that
    // remove_all has deleted.
    ownDir = CheckedDirectory::openTop(own), placeDir = CheckedDirectory::openTop(place);
    // Held from before the renames, so it still means the original directory when the name
    // "checked" leads to "other".
    const CheckedDirectory checked = placeDir.open("checked");
    fs::rename(place / "checked", place / "away");
    fs::rename(place / "other", place / "checked");
    EXPECT_FALSE(ownDir.exchangeIfHolding("mine", placeDir, "checked", checked, "spare"));
    EXPECT_EQ(marker(own / "mine"), "mine");
    EXPECT_EQ(marker(place / "checked"), "other");
    EXPECT_EQ(marker(place / "away"), "checked");
    // A name emptied meanwhile: nothing moves.
    fs::rename(place / "checked", place / "gone");
    // "mine" must not leave its place when there is nothing to exchange it with.
    EXPECT_EQ(errnoOf([&] { ownDir.exchangeIfHolding("mine", placeDir, "checked", checked, "spare"); }), ENOENT);
    EXPECT_EQ(marker(own / "mine"), "mine");

    // The name keeps being exchanged with another: after every exchange the
    // own side holds its own entry or nothing, and no entry is lost.
    reset();
    ownDir = CheckedDirectory::openTop(own), placeDir = CheckedDirectory::openTop(place);
    // A handle on the top, which is neither of the swapped entries, so no exchange can find what
    // it was told to expect and all must return false.
    const CheckedDirectory never = CheckedDirectory::openTop(dir / "top");
    {
        test::SwapLoop loop(place / "checked", place / "other");
        // Waits until the swaps are really happening, as the rounds could otherwise finish before
        // the loop's first exchange.
        ASSERT_TRUE(loop.waitForMoreSwaps(10, std::chrono::seconds(10)));
        // Ends early once "mine" has left the own side, which is allowed when an entry had to be
        // set at the spare name; there is then nothing left to exchange.
        for (int round = 0; round < 300 && fs::exists(own / "mine"); ++round) {
            EXPECT_FALSE(ownDir.exchangeIfHolding("mine", placeDir, "checked", never, "spare"));
            if (fs::exists(own / "mine")) {
                ASSERT_EQ(marker(own / "mine"), "mine") << "round " << round;
            }
        }
        // The swapping must end before the entries are counted, or the listing could miss one or
        // see it twice.
        loop.stop();
    }
    // Collects the markers from both sides whatever names the entries ended under. A multiset
    // shows a lost entry as well as a doubled one.
    std::multiset<std::string> markers;
    for (const fs::path& side : {own, place}) {
        for (const auto& e : fs::directory_iterator(side)) markers.insert(marker(e.path()));
    }
    EXPECT_EQ(markers, (std::multiset<std::string>{"mine", "checked", "other"}));
}

TEST(BeneathPath, RenamesAndLinksRelativeToCheckedDirectories) {
    TempDir dir;
    fs::create_directories(dir / "top/from");
    fs::create_directories(dir / "top/to");
    makeFile(dir / "top/from/a", "A");
    makeFile(dir / "top/to/b", "B");
    CheckedDirectory top = CheckedDirectory::openTop(dir / "top");
    CheckedDirectory from = top.open("from"), to = top.open("to");

    // The refused rename must leave "a" where it was, because the next line moves it.
    EXPECT_EQ(errnoOf([&] { from.rename("a", to, "b", RENAME_NOREPLACE); }), EEXIST);
    from.rename("a", to, "c");
    EXPECT_EQ(test::readFile(dir / "top/to/c"), "A");
    to.makeLink("c", "l");
    EXPECT_EQ(to.readLink("l"), "c");
    ASSERT_TRUE(to.status("l"));
    // The status is that of the link, not of the file "c" it names.
    EXPECT_TRUE(S_ISLNK(to.status("l")->st_mode));
    EXPECT_FALSE(to.status("none"));
    to.unlink("l");
    // unlink is for entries other than directories; removeDirectory below takes the directory.
    EXPECT_EQ(errnoOf([&] { top.unlink("to"); }), EISDIR);
    EXPECT_EQ(errnoOf([&] { top.makeExclusive("to"); }), EEXIST);
    CheckedDirectory own = top.makeExclusive("own", 0700);
    EXPECT_TRUE(fs::is_directory(dir / "top/own"));
    top.removeDirectory("own");
    EXPECT_FALSE(fs::exists(dir / "top/own"));
}

TEST(BeneathPath, RelativeBeneathRefusesPathsOutsideTheTop) {
    EXPECT_EQ(relativeBeneath("/a/b", "/a/b/c/d"), fs::path("c/d"));
    EXPECT_EQ(relativeBeneath("/a/b/", "/a/b/c"), fs::path("c"));
    EXPECT_EQ(errnoOf([] { relativeBeneath("/a/b", "/a/b"); }), EXDEV);
    // The comparison goes by whole components: "/a/b" is a textual prefix of "/a/bc" but not a
    // directory above it. The top itself, one line up, is refused too.
    EXPECT_EQ(errnoOf([] { relativeBeneath("/a/b", "/a/bc"); }), EXDEV);
    EXPECT_EQ(errnoOf([] { relativeBeneath("/a/b", "/a/b/../c"); }), EXDEV);
}

// Hand-over gives away what the caller made, never a file that has another
// name elsewhere, nor what belongs to someone else.
TEST(BeneathPath, HandOverChangesOnlyOwnSingleLinkedEntries) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    TempDir dir;
    const Owner machineUser{54321, 54322};
    fs::create_directories(dir / "top/tree/sub");
    makeFile(dir / "top/tree/sub/made");
    makeFile(dir / "outside-secret", "root only", 0600);
    // Both names share one inode, so changing the owner through the name in the tree would also
    // give away outside-secret. Its link count of 2 is what tells it apart.
    ASSERT_EQ(::link((dir / "outside-secret").c_str(), (dir / "top/tree/sub/hard-linked").c_str()), 0);
    makeFile(dir / "top/tree/others");
    // Stands for an entry of someone else: the caller is root, so an owner of 777 must be left
    // alone.
    ASSERT_EQ(::chown((dir / "top/tree/others").c_str(), 777, 777), 0);
    fs::create_symlink(dir / "outside-secret", dir / "top/tree/link");
    ::mkfifo((dir / "top/tree/fifo").c_str(), 0644);

    CheckedDirectory::openTop(dir / "top").handOver("tree", machineUser);

    struct Case {
        const char* path;
        uid_t uid;
    } cases[] = {
        {"top/tree", machineUser.uid},
        {"top/tree/sub", machineUser.uid},
        {"top/tree/sub/made", machineUser.uid},
        {"top/tree/link", machineUser.uid},
        {"top/tree/sub/hard-linked", 0},
        {"outside-secret", 0},
        {"top/tree/others", 777},
        {"top/tree/fifo", 0},
        {"top", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st {};
        // lstat reads the owner of the link itself; stat would report that of outside-secret.
        ASSERT_EQ(::lstat((dir / c.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
    }
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "top/tree/sub/made").c_str(), &st), 0);
    // The group number differs from the user number, so passing one for the other would show here.
    EXPECT_EQ(st.st_gid, machineUser.gid);

    // make hands over only the components it created.
    fs::create_directories(dir / "top2/existing");
    CheckedDirectory::openTop(dir / "top2").make("existing/new/newer", 0755, machineUser);
    ASSERT_EQ(::lstat((dir / "top2/existing").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::lstat((dir / "top2/existing/new/newer").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, machineUser.uid);
}

// Every operation of the facility against a directory that a loop keeps
// exchanging with a link to a decoy: the decoy never changes, nothing is
// made outside, nothing hangs.
TEST(BeneathPath, OperationsNeverReachThroughASwappedDirectory) {
    TempDir dir;
    test::Decoy decoy(dir / "decoy");
    fs::create_directories(dir / "top/host");
    // Taken before the swapping starts and compared after the last operation, in addition to the
    // decoy's own check.
    const std::string outside = test::treeFingerprint(dir / "decoy");
    test::PlantedSwap planted = test::plantSwap(dir / "top/host/repo", decoy.path());
    CheckedDirectory top = CheckedDirectory::openTop(dir / "top");
    const Owner other{54321, 54321};

    struct Operation {
        const char* name;
        std::function<void()> run;
    } operations[] = {
        {"open and fill", [&] { top.open("host/repo").make("content/x"); }},
        {"make below", [&] { top.make("host/repo/made/deeper"); }},
        {"remove the tree", [&] { top.open("host").removeTree("repo"); }},
        {"remove below", [&] { top.open("host/repo").removeContents(); }},
        {"hand over", [&] {
             // Without root this operation does nothing, as owners cannot be changed.
             if (::geteuid() == 0) top.open("host").handOver("repo", other);
         }},
        {"move in", [&] {
             CheckedDirectory host = top.open("host");
             host.makeExclusive("staged").make("file-dir");
             // The repo is opened only after "staged" is filled, so a link there at that moment
             // refuses the open and leaves "staged" behind in host.
             host.rename("staged", top.open("host/repo"), "moved");
         }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        test::SwapLoop loop(planted.directory, planted.link);
        ASSERT_TRUE(loop.waitForMoreSwaps(10, std::chrono::seconds(10)));
        int refused = 0;
        for (int i = 0; i < 300; ++i) {
            try {
                operation.run();
            } catch (const fs::filesystem_error&) {
                // A refusal is a fair outcome, since the name may be a link at that moment. What
                // counts is the decoy, so the number of refusals is not checked.
                ++refused;
            }
            // Operations may have removed or moved what the loop exchanges, so the pair is set up
            // again for the next round.
            test::replantSwap(planted, decoy.path());
            std::error_code ec;
            // A leftover "staged" would make the next makeExclusive fail with EEXIST. Errors are
            // ignored, as it is often not there.
            fs::remove_all(dir / "top/host/staged", ec);
        }
        loop.stop();
        EXPECT_TRUE(decoy.unchanged()) << test::treeFingerprint(decoy.path());
        // Without a single swap the checks above would prove nothing.
        EXPECT_GT(loop.swaps(), 0u);
        (void)refused;
    }
    EXPECT_EQ(test::treeFingerprint(dir / "decoy"), outside);
}

}  // namespace
}  // namespace tesk
