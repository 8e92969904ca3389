#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Opens (creating) the file; the errno of a failure, 0 on success.
int createErrno(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

int readErrno(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// Whether the work compiles as a ProcessDirectory's work: one whose result
// carries the directory out must not, whatever form it takes.
template <typename Work>
constexpr bool runsAsProcess = requires(const ProcessDirectory& dir, Work work) { dir.asProcess(work); };
template <typename Work>
constexpr bool runsOnOpenedFiles = requires(const ProcessDirectory& dir, Work work) { dir.forOpenedFiles(work); };

using Dir = const CheckedDirectory&;
static_assert(!runsAsProcess<decltype([](Dir d) { return d.duplicate(); })>);
static_assert(!runsAsProcess<decltype([](Dir d) { return d.fd(); })>);
static_assert(!runsAsProcess<decltype([](Dir d) -> Dir { return d; })>);
static_assert(!runsAsProcess<decltype([](Dir d) { return &d; })>);
static_assert(!runsAsProcess<decltype([](Dir d) { return d.openIfPresent("below"); })>);
static_assert(!runsAsProcess<decltype([](Dir d) { return ProcessDirectory(d.duplicate()); })>);
static_assert(!runsAsProcess<decltype([](auto& d) { return d.duplicate(); })>);
static_assert(!runsOnOpenedFiles<decltype([] { return 3; })>);
// What the work opened, found or did may leave.
static_assert(runsAsProcess<decltype([](Dir) {})>);
static_assert(runsAsProcess<decltype([](Dir d) { return d.status("f").has_value(); })>);
static_assert(runsAsProcess<decltype([](Dir d) { return FileDescriptor(::openat(d.fd(), "f", O_RDONLY)); })>);
static_assert(runsAsProcess<decltype([](Dir d) { return d.path(); })>);
static_assert(runsOnOpenedFiles<decltype([] {})>);

TEST(FileSystemIdentityTest, WithoutAnIdentityNothingChanges) {
    const FileSystemIdentity before = FileSystemIdentity::current();
    {
        ActingAs scope(std::nullopt);
        EXPECT_EQ(FileSystemIdentity::current(), before);
        EXPECT_FALSE(actingAsAnotherUser());
    }
    EXPECT_EQ(FileSystemIdentity::current(), before);
    EXPECT_FALSE(FileSystemIdentity::ofUser("tesk-no-such-user-anywhere").has_value());
}

class FileSystemIdentityAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
        user_ = std::make_unique<test::SystemUser>("teskfsid");
        ASSERT_TRUE(user_->ok());
        auto identity = FileSystemIdentity::ofUser(user_->name());
        ASSERT_TRUE(identity);
        identity_ = *identity;
        ::chmod(dir_.path().c_str(), 0755);
        shared_ = dir_ / "shared";
        fs::create_directory(shared_);
        ASSERT_EQ(::chown(shared_.c_str(), user_->uid(), user_->gid()), 0);
        privateDir_ = dir_ / "private";
        fs::create_directory(privateDir_);
        ::chmod(privateDir_.c_str(), 0700);
        test::writeFile(privateDir_ / "secret", "root's");
        ::chmod((privateDir_ / "secret").c_str(), 0644);
    }

    TempDir dir_{"tesk-fsid"};
    std::unique_ptr<test::SystemUser> user_;
    FileSystemIdentity identity_;
    fs::path shared_;
    fs::path privateDir_;
};

TEST_F(FileSystemIdentityAsRoot, FilesMadeInsideTheScopeAreTheUsersAndRootOnlyPlacesAreRefused) {
    {
        ActingAs scope(identity_);
        EXPECT_TRUE(actingAsAnotherUser());
        ASSERT_EQ(createErrno(shared_ / "made"), 0);
        // A link the user planted to a root-only place leads nowhere.
        fs::create_symlink(privateDir_, shared_ / "link");
        EXPECT_EQ(readErrno(shared_ / "link" / "secret"), EACCES);
        EXPECT_EQ(createErrno(shared_ / "link" / "planted"), EACCES);
        EXPECT_EQ(createErrno(dir_ / "beside"), EACCES);
    }
    const struct stat made = statOf(shared_ / "made");
    EXPECT_EQ(made.st_uid, user_->uid());
    EXPECT_EQ(made.st_gid, user_->gid());
    EXPECT_FALSE(fs::exists(privateDir_ / "planted"));
    // Out of the scope the thread is root again.
    EXPECT_FALSE(actingAsAnotherUser());
    EXPECT_EQ(readErrno(privateDir_ / "secret"), 0);
    EXPECT_EQ(FileSystemIdentity::current(), FileSystemIdentity::process());
}

TEST_F(FileSystemIdentityAsRoot, ThreadsStartedInsideInheritItAndOtherThreadsKeepTheirs) {
    ActingAs scope(identity_);
    int insideErrno = -1;
    std::thread([&] { insideErrno = readErrno(privateDir_ / "secret"); }).join();
    EXPECT_EQ(insideErrno, EACCES);

    // The rest of the process is untouched, groups included: glibc's own
    // setgroups would have changed every thread.
    int otherErrno = -1;
    FileSystemIdentity other;
    {
        ActingAsProcess root;
        std::thread([&] {
            otherErrno = readErrno(privateDir_ / "secret");
            other = FileSystemIdentity::current();
        }).join();
    }
    EXPECT_EQ(otherErrno, 0);
    EXPECT_EQ(other, FileSystemIdentity::process());
}

TEST_F(FileSystemIdentityAsRoot, TheProcessScopeStepsOutAndBackIn) {
    ActingAs scope(identity_);
    {
        ActingAsProcess root;
        EXPECT_FALSE(actingAsAnotherUser());
        ASSERT_EQ(createErrno(privateDir_ / "roots"), 0);
        EXPECT_EQ(statOf(privateDir_ / "roots").st_uid, 0u);
    }
    EXPECT_TRUE(actingAsAnotherUser());
    EXPECT_EQ(FileSystemIdentity::current(), identity_);
    EXPECT_EQ(readErrno(privateDir_ / "roots"), EACCES);
}

// A place declared the process's is worked on as the process from inside
// the user's scope: what it makes below a root-only directory is root's,
// what it hands on is the user's, and a component the user made first is
// taken over, not trusted.
TEST_F(FileSystemIdentityAsRoot, AProcessDirectoryWorksAsTheProcessInsideTheUsersScope) {
    ActingAs scope(identity_);
    const ProcessDirectory own = ProcessDirectory::openTop(privateDir_);
    const ProcessDirectory made = own.make("a/b");
    EXPECT_EQ(own.open("a").status("b")->st_uid, 0u);
    FileDescriptor file = made.openFile("f", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(file) << errnoText();
    EXPECT_EQ(made.names(), std::vector<std::string>{"f"});
    const CheckedDirectory handed = own.makeExclusiveFor("theirs", identity_);
    EXPECT_EQ(own.status("theirs")->st_uid, user_->uid());
    made.rename("f", handed, "moved");
    EXPECT_TRUE(own.open("theirs").status("moved"));
    // Still the user's identity for everything else.
    EXPECT_TRUE(actingAsAnotherUser());
    EXPECT_EQ(readErrno(privateDir_ / "secret"), EACCES);

    // The user can write in its shared directory: a staging it made first
    // there is removed and made again as the process's.
    ASSERT_EQ(::mkdir((shared_ / "staging").c_str(), 0777), 0);
    ASSERT_EQ(createErrno(shared_ / "staging" / "planted"), 0);
    const ProcessDirectory staging = ProcessDirectory::openTop(shared_).makeOwned("staging");
    EXPECT_EQ(statOf(shared_ / "staging").st_uid, 0u);
    EXPECT_EQ(statOf(shared_ / "staging").st_mode & 07777, 0700u);
    EXPECT_TRUE(staging.names().empty());
}

// The one way a directory leaves a ProcessDirectory: opened as the process
// where the user may not look, then used as the user, who is refused what is
// root's in it.
TEST_F(FileSystemIdentityAsRoot, ADirectoryOpenedForTheCallerIsUsedAsTheCaller) {
    ASSERT_EQ(::chmod(privateDir_.c_str(), 0700), 0);
    fs::create_directory(privateDir_ / "inner");
    ASSERT_EQ(::chmod((privateDir_ / "inner").c_str(), 0700), 0);
    {
        ActingAs scope(identity_);
        const ProcessDirectory secret = ProcessDirectory::openTop(dir_.path()).open("private");
        EXPECT_FALSE(secret.openIfPresentForCaller("missing"));
        std::optional<CheckedDirectory> inner = secret.openIfPresentForCaller("inner");
        ASSERT_TRUE(inner);
        EXPECT_THROW(inner->make("mine"), fs::filesystem_error);
    }
    EXPECT_FALSE(fs::exists(privateDir_ / "inner" / "mine"));
}

// A root command that turns into the machine user inside both scopes (to
// run a machine in the foreground) ends them without anything to restore:
// the switch of the process's users set every identity anew. Run in a child,
// which must neither end by std::terminate nor get root back.
TEST_F(FileSystemIdentityAsRoot, ScopesEndQuietlyAfterTheProcessGaveUpRoot) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            ActingAs scope(identity_);
            ActingAsProcess own;
            if (::setgid(identity_.gid) != 0 || ::setuid(identity_.uid) != 0) ::_exit(3);
        }
        const bool stillTheUser = ::geteuid() == identity_.uid && readErrno(privateDir_ / "secret") == EACCES;
        ::_exit(stillTheUser ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tesk
