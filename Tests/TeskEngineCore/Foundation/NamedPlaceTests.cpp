/*
 * Checks how NamedPlace resolves a path through symbolic links, for root and for an ordinary user.
 * The fixture, which needs root, builds a tree of links with different owners. Each table row then
 * opens one name in a forked child that has taken on the row's user id, and the parent compares
 * the device and inode the child reports with those of the expected place. The last test looks up
 * entries and creates a file directly in the root process.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/NamedPlace.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Ids that need no account: the kernel judges links by number alone.
constexpr uid_t kCaller = 46021, kOther = 46022;

// Crosses the pipe as raw bytes, so it must stay a plain struct without pointers. `err` is 0 on
// success, an errno when the open failed, -1 when the child could not be set up and -2 when no
// full report arrived. Device and inode together identify a file, whatever path led to it.
struct Outcome {
    int err = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The walk run in a child whose effective user is `euid` (0: root), in
// `cwd`: what it opened (device and inode) or the errno it failed with.
Outcome walkedBy(uid_t euid, const fs::path& cwd, const std::function<FileDescriptor()>& open) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {errno};
    // The ids are changed in a child because giving up root in the real, effective and saved ids
    // cannot be undone; the test process must stay root for the next row.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        Outcome o;
        // The order matters: the directory is entered and the groups are changed while the process
        // is still root, since after setresuid it may no longer change its groups.
        if (::chdir(cwd.c_str()) != 0 ||
            (euid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(euid, euid, euid) != 0 ||
                           ::setresuid(euid, euid, euid) != 0))) {
            // No errno is negative, so a failed setup cannot pass for the refusal a row expects.
            o.err = -1;
        } else if (FileDescriptor fd = open()) {
            struct stat st {};
            ::fstat(fd.get(), &st);
            o.dev = st.st_dev;
            o.ino = st.st_ino;
        } else {
            o.err = errno;
        }
        (void)!::write(pipeFds[1], &o, sizeof o);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // The parent's write end is closed by now, so a child that dies without reporting ends the
    // read with 0 bytes instead of blocking it. A failed read's -1 also differs from the size, and
    // both leave -2.
    Outcome o{-2};
    if (pid > 0 && ::read(pipeFds[0], &o, sizeof o) != sizeof o) o.err = -2;
    ::close(pipeFds[0]);
    // Reaps the child, which would otherwise stay a zombie until the test process ends.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return o;
}

// Builds the tree anew for each test. There are two directories called `real`, one in base and one
// in base/deep, so that `..` after a link shows which parent was taken: the target's or the link's
// own.
class NamedPlaceWalk : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
        base = dir.path() / "b";
        fs::create_directories(base / "real" / "leaf");
        fs::create_directories(base / "deep" / "real");
        writeFile(base / "real" / "file", "x");
        ASSERT_EQ(::mkfifo((base / "real" / "fifo").c_str(), 0644), 0);
        // Everyone may pass, as in a home a root command names.
        for (const fs::path& p : {dir.path(), base, base / "real", base / "deep", base / "deep" / "real"}) {
            ::chmod(p.c_str(), 0755);
        }
        // The targets belong to root throughout and only the owner of the link varies, so a
        // refusal can come from the link alone.
        link("rootlink", base / "real", 0);
        link("rootrel", "real", 0);
        link("mine", base / "real", kCaller);
        link("minefile", base / "real" / "file", kCaller);
        link("other", base / "real", kOther);
        link("otherfile", "real/file", kOther);
        link("todeep", "deep/real", 0);
        // Loops of one owner's links: a loop, whoever walks it.
        link("rootloop", "rootloop2", 0);
        link("rootloop2", "rootloop", 0);
        link("mineloop", "mineloop2", kCaller);
        link("mineloop2", "mineloop", kCaller);
        // A chain of links, each to the next, ending in real/.
        for (int i = 0; i <= NamedPlace::maxLinks; ++i) {
            // The loop makes maxLinks + 1 links. A walk from chain0 follows all of them, one more
            // than the bound; a walk from chain1 follows exactly maxLinks and arrives in real/.
            const fs::path to = i == NamedPlace::maxLinks ? base / "real" : base / ("chain" + std::to_string(i + 1));
            link("chain" + std::to_string(i), to, 0);
        }
    }

    void link(const std::string& name, const fs::path& to, uid_t owner) {
        fs::create_symlink(to, base / name);
        // lchown changes the link itself. chown would follow it, giving the target away instead
        // and failing with ELOOP on the looping links.
        ASSERT_EQ(::lchown((base / name).c_str(), owner, owner), 0);
    }

    static void writeFile(const fs::path& path, const std::string& text) {
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Gives the place's identity in the form the child reports it, so the two can be compared
    // field by field.
    static Outcome at(const fs::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return {errno};
        return {0, st.st_dev, st.st_ino};
    }

    TempDir dir{"tesk-named-place"};
    fs::path base;
};

TEST_F(NamedPlaceWalk, RootFollowsOnlyItsOwnLinksAndAnOrdinaryCallerAny) {
    enum class Open { directory, makeDirectory, file, fileWithoutWaiting };
    struct Row {
        const char* name;
        uid_t euid;
        std::string named;  // below base unless it is relative to it
        Open open;
        fs::path expected;  // below base; empty: the walk fails with `err`
        int err = 0;
        bool relative = false;
    };
    const std::string chainPastBound = "chain0";
    const std::string chainAtBound = "chain1";
    // The link rules guard root alone: an ordinary caller follows another
    // ordinary user's link, as the kernel would.
    constexpr int refused = NamedPlace::anotherUsersLink;
    // Several names appear once for each user: other/leaf opens for kCaller and is refused for
    // root. The rows share one tree, and what a row makes stays for the next, so the missing name
    // that must give ENOENT is `absent` and not the `new` made by an earlier row.
    const std::vector<Row> rows = {
        {"root's link in the middle", kCaller, "rootlink/leaf", Open::directory, "real/leaf"},
        {"root's relative link at the end", kCaller, "rootrel", Open::directory, "real"},
        {"the caller's link in the middle", kCaller, "mine/leaf", Open::directory, "real/leaf"},
        {"the caller's link at the end, to a file", kCaller, "minefile", Open::file, "real/file"},
        {"another user's link in the middle", kCaller, "other/leaf", Open::directory, "real/leaf"},
        {"another user's link in the middle, walked by root", 0, "other/leaf", Open::directory, "", refused},
        {"another user's link at the end", kCaller, "other", Open::directory, "real"},
        {"another user's link at the end, walked by root", 0, "other", Open::directory, "", refused},
        {"another user's link at the end, to a file", kCaller, "otherfile", Open::file, "real/file"},
        {"another user's link at the end, to a file, walked by root", 0, "otherfile", Open::file, "", refused},
        {"the caller's link, walked by root", 0, "mine/leaf", Open::directory, "", refused},
        {"a chain at the bound", 0, chainAtBound, Open::directory, "real"},
        {"a chain past the bound", 0, chainPastBound, Open::directory, "", ELOOP},
        {"a loop of root's links, walked by root", 0, "rootloop/x", Open::directory, "", ELOOP},
        {"a loop of the caller's own links", kCaller, "mineloop", Open::file, "", ELOOP},
        {"a loop of the caller's own links, made in", kCaller, "mineloop/x", Open::makeDirectory, "", ELOOP},
        {"`..` through a link: the target's parent", kCaller, "todeep/..", Open::directory, "deep"},
        {"`..` after another user's link", 0, "other/..", Open::directory, "", refused},
        {"a missing component is made", 0, "rootlink/new/a/b", Open::makeDirectory, "real/new/a/b"},
        {"nothing made below another user's link", 0, "other/made", Open::makeDirectory, "", refused},
        {"a missing component, not made", 0, "rootlink/absent/x", Open::directory, "", ENOENT},
        {"a relative name", kCaller, "mine/leaf", Open::directory, "real/leaf", 0, true},
        {"a relative name through another user's link", kCaller, "other/leaf", Open::directory, "real/leaf", 0, true},
        {"a relative name through another user's link, walked by root", 0, "other/leaf", Open::directory, "", refused,
         true},
        {"a FIFO is no regular file for root", 0, "rootlink/fifo", Open::fileWithoutWaiting, "", EINVAL},
        {"a FIFO opens for an ordinary caller", kCaller, "rootlink/fifo", Open::fileWithoutWaiting, "real/fifo"},
        {"a directory is no regular file", 0, "rootlink/leaf", Open::file, "", EISDIR},
        {"a directory is no regular file for an ordinary caller", kCaller, "rootlink/leaf", Open::file, "", EISDIR},
        {"a file is no directory", 0, "rootlink/file/x", Open::directory, "", ENOTDIR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path named = row.relative ? fs::path(row.named) : base / row.named;
        // Absolute names are walked from `/`, so a walk that wrongly started in the working
        // directory would not find them by luck.
        const fs::path cwd = row.relative ? base : fs::path("/");
        const Outcome got = walkedBy(row.euid, cwd, [&] {
            switch (row.open) {
                case Open::directory:
                    return NamedPlace::openDirectory(named);
                case Open::makeDirectory:
                    return NamedPlace::openDirectory(named, true);
                case Open::file:
                    break;
                case Open::fileWithoutWaiting:
                    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer, and
                    // none ever comes here.
                    return NamedPlace::openFile(named, O_RDONLY | O_NONBLOCK);
            }
            return NamedPlace::openFile(named, O_RDONLY);
        });
        if (row.expected.empty()) {
            EXPECT_EQ(got.err, row.err) << std::strerror(got.err);
        } else {
            // Looked up only after the walk, because the directory a makeDirectory row expects
            // does not exist before it. The check on `want.err` keeps a mistyped expectation from
            // comparing against zeros.
            const Outcome want = at(base / row.expected);
            ASSERT_EQ(want.err, 0) << row.expected;
            EXPECT_EQ(got.err, 0) << std::strerror(got.err);
            EXPECT_EQ(got.dev, want.dev);
            EXPECT_EQ(got.ino, want.ino);
        }
    }
    // An errno alone would not show this: the walk could have made the directory first and failed
    // afterwards.
    EXPECT_FALSE(fs::exists(base / "real" / "made")) << "a directory was made through another user's link";
}

// An entry is the opened parent directory plus the last name in it. The name itself need not
// exist, which lets a caller create it there.
TEST_F(NamedPlaceWalk, AnEntryEndsBeyondItsLinksAndMayBeMissing) {
    NamedPlace::Entry e = NamedPlace::entry(base / "rootlink" / "new.log");
    ASSERT_TRUE(e.dir);
    EXPECT_EQ(e.name, "new.log");
    // The parent must be real/, where the link leads, and not base, where the link stands.
    EXPECT_EQ(at(base / "real").ino, [&] {
        struct stat st {};
        ::fstat(e.dir.get(), &st);
        return st.st_ino;
    }());
    // A link at the end is followed to its target's own name.
    e = NamedPlace::entry(base / "minefile");
    EXPECT_FALSE(e.dir) << "the caller's link is not root's own";
    EXPECT_EQ(errno, NamedPlace::anotherUsersLink);
    e = NamedPlace::entry(base / "rootrel");
    ASSERT_TRUE(e.dir);
    // rootrel points to the relative name `real`, so the entry takes the target's name in place of
    // the link's.
    EXPECT_EQ(e.name, "real");
    // Unless the link at the end is to be kept: it is the name then.
    e = NamedPlace::entry(base / "rootrel", false, false);
    ASSERT_TRUE(e.dir);
    EXPECT_EQ(e.name, "rootrel");
    e = NamedPlace::entry(base / "rootrel" / "..");
    ASSERT_TRUE(e.dir);
    // A path ending in `..` leaves no name of its own, so the entry is the resolved directory
    // itself, named ".".
    EXPECT_EQ(e.name, ".");
    // With O_CREAT the file is made there, never through a link.
    FileDescriptor made = NamedPlace::openFile(base / "rootlink" / "made.log", O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_regular_file(base / "real" / "made.log"));
    // There is no O_EXCL, so asking again for the file just made opens it.
    EXPECT_TRUE(NamedPlace::openFile(base / "rootlink" / "made.log", O_WRONLY | O_APPEND | O_CREAT));
}

}  // namespace
}  // namespace tesk
