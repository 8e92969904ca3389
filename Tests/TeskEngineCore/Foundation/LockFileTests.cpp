/*
 * Checks how lock files are opened below a checked directory: a missing one is created with the
 * exact mode asked for, an existing regular one is opened read-only and left as it is, and
 * anything else is refused with a message that starts with its path. The locks themselves are
 * taken with flock on the returned descriptor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/LockFile.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The umask of the scope, put back after.
struct Umask {
    // umask returns the mask it replaces, which is the value the destructor puts back.
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

TEST(LockFile, AMadeFileHasItsModeWhateverTheUmaskAndAnExistingOneIsTakenReadOnly) {
    TempDir dir;
    const CheckedDirectory top = CheckedDirectory::openTop(dir.path());
    {
        // Under this mask a plain open with 0660 would leave 0600, since 077 clears the group
        // bits.
        Umask strict(077);
        auto made = openLockFile(top, "made.lock", 0660);
        EXPECT_TRUE(made.created);
        struct stat st {};
        ASSERT_EQ(::fstat(made.fd.get(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(::flock(made.fd.get(), LOCK_EX | LOCK_NB), 0);
    }
    // Another's file that this process may only read: flock needs no more.
    test::writeFile(dir.path() / "kept.lock", "");
    ASSERT_EQ(::chmod((dir.path() / "kept.lock").c_str(), 0444), 0);
    auto kept = openLockFile(top, "kept.lock", 0660);
    EXPECT_FALSE(kept.created);
    // The descriptor's own flags are checked because root could open a 0444 file for writing too.
    EXPECT_EQ(::fcntl(kept.fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(::flock(kept.fd.get(), LOCK_EX | LOCK_NB), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "kept.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u) << "an existing file keeps its mode";
}

TEST(LockFile, WhatIsNoRegularFileIsRefusedNamingTheFile) {
    TempDir dir;
    const CheckedDirectory top = CheckedDirectory::openTop(dir.path());
    test::writeFile(dir.path() / "target", "");
    // Opening a FIFO can block until the other end is opened, so the refusal must also come
    // without waiting.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.lock").c_str(), 0600), 0);
    // The link's target is a regular file, so the refusal is about the link itself.
    fs::create_symlink(dir.path() / "target", dir.path() / "link.lock");
    fs::create_directory(dir.path() / "dir.lock");
    for (const char* name : {"fifo.lock", "link.lock", "dir.lock"}) {
        SCOPED_TRACE(name);
        try {
            openLockFile(top, name, 0660);
            ADD_FAILURE() << "opened";
        } catch (const std::exception& e) {
            EXPECT_EQ(lockFileFailure(e).rfind((dir.path() / name).string() + ": ", 0), 0u) << lockFileFailure(e);
        }
    }
}

}  // namespace
}  // namespace tesk
