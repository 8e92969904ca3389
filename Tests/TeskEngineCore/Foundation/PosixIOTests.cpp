/*
 * Checks descriptor ownership, whole-file reads and writes, the retry after a signal, the sparse
 * copy and the access to files in a bundle, using real files and pipes. Failures arrive as
 * std::system_error, or filesystem_error derived from it, and the tests compare the errno inside.
 * The bundle tests put links, FIFOs, directories, oversized files and files of other owners where
 * a record is expected, and check both the refusal and that nothing else changed. A test hook that
 * makes flushes fail is set for one test and cleared when it ends.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/DirectIO/SyncBehind.hpp"
#include "Support/InterruptingSignal.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A bound no record of these tests comes near.
constexpr size_t kLimit = BundleRecordLimit::imageConfig;

// fcntl fails with EBADF on a closed number. The answer holds only while nothing else in the
// process opens a descriptor, since the kernel hands out the lowest free number again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One descriptor passes from `a` to `b` to `c`, and only the last owner closes it at the end of
// the block; a moved-from owner tests false.
TEST(FileDescriptor, ClosesOnceAndMovesOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        FileDescriptor a(raw);
        FileDescriptor b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        FileDescriptor c;
        c = std::move(b);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    FileDescriptor kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // release gives the number up without closing it, so it would leak if reset did not take it
    // back below.
    int released = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_TRUE(isOpen(released));
    kept.reset(released);
    // close returns the result of the call, so an error is not lost as it would be in a
    // destructor.
    EXPECT_EQ(kept.close(), 0);
    EXPECT_FALSE(isOpen(released));
}

TEST(PosixIO, WritesAndReadsWholeFiles) {
    TempDir dir;
    std::string big(300000, 'x');
    // Scatters varying bytes through the text, starting with a NUL at 0, so a reader that treats
    // the content as a C string would stop early.
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i);
    {
        FileDescriptor fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        writeAll(fd.get(), big);
        // Overwrites bytes 10 and 11 by offset, without moving the file position.
        pwriteAll(fd.get(), "AB", 2, 10);
        writeAll(fd.get(), "tail", 4);  // pwrite left the position at the end
    }
    std::string expected = big + "tail";
    expected.replace(10, 2, "AB");
    EXPECT_EQ(readWholeFile(dir / "f"), expected);
}

TEST(PosixIO, FailuresRaiseWithTheirErrno) {
    TempDir dir;
    try {
        readWholeFile(dir / "missing");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        // The message must name the file, since the errno alone does not tell which one failed.
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
    // Opened for reading only, so a write fails with EBADF however willing the device is.
    FileDescriptor readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    try {
        writeAll(readOnly.get(), "x");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
    }
    // The same failure through the variant that returns false instead of throwing.
    EXPECT_FALSE(tryWriteAll(readOnly.get(), "x"));
    EXPECT_THROW(throwErrno("ctx", dir / "p", EACCES), fs::filesystem_error);
}

TEST(PosixIO, ACallInterruptedBySignalsIsMadeAgainAndAnyOtherFailureReturns) {
    // A blocked read fails with EINTR.
    test::InterruptingSignal interrupting;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);

    // Atomic because the main thread polls it while the reader counts. `got` and `byte` are plain,
    // as they are read only after the join.
    std::atomic<int> calls{0};
    ssize_t got = 0;
    char byte = 0;
    std::thread reader([&] {
        got = retryOnInterrupt([&] {
            ++calls;
            return ::read(readEnd.get(), &byte, 1);
        });
    });
    // Signals until one has cut a read short (the first may come before it
    // blocks), then the byte it waits for.
    for (int i = 0; i < 1000000 && calls < 2; ++i) {
        test::InterruptingSignal::send(reader);
        std::this_thread::yield();
    }
    // The pipe is still empty here, so a second call can only follow a read that was interrupted.
    // It is an EXPECT so that a failure still goes on to write the byte and join the reader.
    EXPECT_GE(calls.load(), 2);
    ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
    reader.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(byte, 'x');

    // Descriptor -1 fails at once with EBADF. One attempt shows that only EINTR is retried, and
    // errno must reach the caller unchanged.
    int attempts = 0;
    EXPECT_EQ(retryOnInterrupt([&] {
                  ++attempts;
                  return ::read(-1, &byte, 1);
              }),
              -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(attempts, 1);
}

TEST(SparseCopy, KeepsContentModeAndHoles) {
    TempDir dir;
    // 8 MiB that are nearly all hole: only a few bytes at the start and at 4 MiB are written,
    // after ftruncate has set the length.
    const off_t size = 8 << 20;
    {
        FileDescriptor fd(::open((dir / "disk").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);
        pwriteAll(fd.get(), "start", 5, 0);
        pwriteAll(fd.get(), "middle", 6, size / 2);
    }
    ::chmod((dir / "disk").c_str(), 0640);
    sparseCopy(dir / "disk", dir / "copy");
    EXPECT_EQ(readWholeFile(dir / "copy"), readWholeFile(dir / "disk"));
    // st_blocks counts units of 512 bytes, so the slack of 16 below is 8 KiB, or 4 KiB for each of
    // the two written ranges. A copy with its holes filled would take 16384.
    struct stat source {}, st {};
    ASSERT_EQ(::stat((dir / "disk").c_str(), &source), 0);
    ASSERT_EQ(::stat((dir / "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    // The source was given 0640 by chmod, whatever the umask, so the copy must have taken its mode
    // from there.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No more allocated than the source (plus a block's slack per range).
    EXPECT_LE(st.st_blocks, source.st_blocks + 16) << "holes were filled";
}

// A flush during the copy that fails may mean bytes that never reach the
// device: the copy fails with it and is removed, whatever its final sync
// would say.
TEST(SparseCopy, AFlushFailedWhileCopyingFailsTheCopy) {
    TempDir dir;
    {
        FileDescriptor fd(::open((dir / "disk").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
        ASSERT_TRUE(fd);
        // Gives two data ranges of 8 MiB, at 0 and at 32 MiB, with holes between and after them.
        ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
        const std::string data(8 << 20, 'd');
        pwriteAll(fd.get(), data.data(), data.size(), 0);
        pwriteAll(fd.get(), data.data(), data.size(), 32 << 20);
    }
    {
        FileDescriptor from(::open((dir / "disk").c_str(), O_RDONLY | O_CLOEXEC));
        FileDescriptor to(::open((dir / "probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // A clone shares the source's blocks and writes no data, so there would be no flush to
        // fail. The probe has its own name, because the copy's target must not exist yet.
        if (::ioctl(to.get(), FICLONE, from.get()) == 0) GTEST_SKIP() << "the file system clones: nothing is written";
    }
    // The failure is set for the whole process, so the destructor clears it on every way out of
    // the test. It is still in force for the last copy, which succeeds because it never flushes by
    // itself.
    struct Hook {
        Hook() { platform::SyncBehind::setFailureForTesting([] { return EIO; }); }
        ~Hook() { platform::SyncBehind::setFailureForTesting({}); }
    } failing;
    try {
        sparseCopy(dir / "disk", dir / "copy", CopyFlush::whileCopying);
        ADD_FAILURE() << "the failed flush went unnoticed";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), EIO) << e.what();
    }
    // symlink_status does not follow links, so even a dangling link left at the target would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "copy")));
    // A copy left to the kernel's write-back flushes nothing itself.
    sparseCopy(dir / "disk", dir / "later", CopyFlush::later);
    EXPECT_EQ(readWholeFile(dir / "later"), readWholeFile(dir / "disk"));
}

TEST(SparseCopy, RefusesAnExistingTargetAndLeavesNothingOnFailure) {
    TempDir dir;
    test::writeFile(dir / "a", "a");
    test::writeFile(dir / "b", "b");
    EXPECT_THROW(sparseCopy(dir / "a", dir / "b"), fs::filesystem_error);
    // Removing a failed copy must not reach a file the copy did not create: the old target keeps
    // its content.
    EXPECT_EQ(readWholeFile(dir / "b"), "b");
    EXPECT_THROW(sparseCopy(dir / "missing", dir / "c"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "c"));
}

// What may stand in a bundle in place of a file: each kind is refused by
// every reader, writer and copier, fast, and nothing outside is touched.
TEST(BundleFiles, RefuseLinksFIFOsAndDirectoriesWithoutBlocking) {
    TempDir dir;
    const fs::path bundle = dir / "bundle";
    const fs::path outside = dir / "outside";
    fs::create_directories(bundle);
    fs::create_directories(outside);
    test::writeFile(outside / "secret", "secret");
    struct Plant {
        const char* name;
        int err;
        std::function<void(const fs::path&)> make;
    };
    // The link to a missing path catches a writer that creates its file through the link, which
    // would show up as outside/new. The FIFO has no process at its other end, so a plain blocking
    // open would hang the test rather than fail it.
    const Plant plants[] = {
        {"link to a file", ELOOP, [&](const fs::path& p) { fs::create_symlink(outside / "secret", p); }},
        {"link to a missing path", ELOOP, [&](const fs::path& p) { fs::create_symlink(outside / "new", p); }},
        {"FIFO", EINVAL, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"directory", EISDIR, [](const fs::path& p) { fs::create_directory(p); }},
    };
    using Use = std::function<void(const fs::path&)>;
    // Each use runs against each plant, 16 pairs in all, and must raise the errno of the plant,
    // whatever the operation.
    const std::pair<const char*, Use> uses[] = {
        {"read", [](const fs::path& p) { (void)readBundleFile(p, kLimit); }},
        {"write in place", [](const fs::path& p) { writeFileInPlace(p, "new"); }},
        {"write atomically", [](const fs::path& p) { writeFileAtomically(p, "new"); }},
        {"copy from", [&](const fs::path& p) { sparseCopy(p, bundle / "copy"); }},
    };
    for (const auto& plant : plants) {
        for (const auto& [use, run] : uses) {
            SCOPED_TRACE(std::string(plant.name) + ", " + use);
            const fs::path place = bundle / "config.json";
            // Removes a link itself and not its target, so `secret` outlasts the clearing between
            // rounds.
            fs::remove_all(place);
            plant.make(place);
            // Taken without following links and compared after the run. It would catch an atomic
            // write that renames its new file over the plant instead of refusing it.
            const auto kind = fs::symlink_status(place).type();
            try {
                run(place);
                ADD_FAILURE() << "not refused";
            } catch (const std::system_error& e) {
                // The writer of a link to nowhere meets the link, not ENOENT.
                EXPECT_EQ(e.code().value(), plant.err) << e.what();
            }
            EXPECT_EQ(readWholeFile(outside / "secret"), "secret");
            EXPECT_FALSE(fs::exists(outside / "new"));
            EXPECT_FALSE(fs::exists(bundle / "copy"));
            EXPECT_EQ(fs::symlink_status(place).type(), kind) << "the plant was replaced";
        }
    }
    // A copy is never made through a link in place of the target either.
    test::writeFile(bundle / "disk.img", "disk");
    // The target name is taken by a dangling link: a copy that followed it would create
    // outside/new.
    fs::create_symlink(outside / "new", bundle / "copy");
    EXPECT_THROW(sparseCopy(bundle / "disk.img", bundle / "copy"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(outside / "new"));
    // Nor is a bundle reached through a link in place of its directory,
    // unless the link is a tag: one to a directory beside it.
    fs::create_directory_symlink(bundle, outside / "linked");
    EXPECT_THROW(readBundleFile(outside / "linked" / "disk.img", kLimit), std::system_error);
    // This link stands in `dir`, beside the bundle it names, while `linked` stands in `outside`
    // and is refused. The target may be absolute, as here, or relative, as in the next case.
    fs::create_directory_symlink(bundle, dir / "tag");
    EXPECT_EQ(readBundleFile(dir / "tag" / "disk.img", kLimit), "disk");
    fs::create_directory_symlink("bundle", dir / "relative-tag");
    EXPECT_EQ(readBundleFile(dir / "relative-tag" / "disk.img", kLimit), "disk");
}

// A record beyond its bound is refused from its size, and one that only
// reaches it is read whole; a sparse file of 3 GiB is refused without a
// byte read (the test would take long and use that memory otherwise).
TEST(BundleFiles, AReadIsBoundedByItsLimit) {
    TempDir dir;
    constexpr size_t limit = 4096;
    struct Case {
        const char* what;
        uint64_t size;
        bool refused;
    };
    const Case cases[] = {
        {"empty", 0, false},
        {"at the limit", limit, false},
        {"one byte past it", limit + 1, true},
        {"sparse, 3 GiB", 3ull << 30, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "config.json";
        fs::remove(file);
        // Written empty and then extended, so the sizes exist without data behind them and the 3
        // GiB case costs almost no disk.
        test::writeFile(file, "");
        fs::resize_file(file, c.size);
        try {
            const std::string bytes = readBundleFile(file, limit);
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(bytes.size(), c.size);
        } catch (const std::system_error& e) {
            EXPECT_TRUE(c.refused) << e.what();
            // A refusal for size has its own errno, so a caller can tell it from a file that is
            // missing or of the wrong kind.
            EXPECT_EQ(e.code().value(), EFBIG);
            EXPECT_NE(std::string(e.what()).find("cannot read " + file.string()), std::string::npos) << e.what();
        }
    }
}

TEST(BundleFiles, WriteInPlaceKeepsTheInodeAndCreatesWhatIsMissing) {
    TempDir dir;
    test::writeFile(dir / "config.json", std::string(100, 'o'));
    struct stat before {}, after {};
    ASSERT_EQ(::stat((dir / "config.json").c_str(), &before), 0);
    // The first text is longer than the 100 bytes already there and the second is shorter. Without
    // cutting the file to the new length, "short" would be followed by the rest of the 5000.
    for (const std::string& bytes : {std::string(5000, 'n'), std::string("short")}) {
        writeFileInPlace(dir / "config.json", bytes);
        EXPECT_EQ(readBundleFile(dir / "config.json", kLimit), bytes);
    }
    ASSERT_EQ(::stat((dir / "config.json").c_str(), &after), 0);
    // The same inode means the file was rewritten and not replaced, so hard links and descriptors
    // already open still refer to it.
    EXPECT_EQ(after.st_ino, before.st_ino);
    writeFileInPlace(dir / "metadata.json", "made");
    EXPECT_EQ(readBundleFile(dir / "metadata.json", kLimit), "made");
}

// Read as root, a file must belong to root or to the owner of its bundle. With the bundle owned by
// 4242, files of 4242 and of root are read, and one of 4343 fails with EPERM. The ids need no
// accounts.
TEST(BundleFiles, AsRootAFileOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    const fs::path bundle = dir / "bundle";
    fs::create_directories(bundle);
    ASSERT_EQ(::chown(bundle.c_str(), 4242, 4242), 0);
    test::writeFile(bundle / "own", "own");
    ASSERT_EQ(::chown((bundle / "own").c_str(), 4242, 4242), 0);
    test::writeFile(bundle / "roots", "root");
    test::writeFile(bundle / "others", "other");
    ASSERT_EQ(::chown((bundle / "others").c_str(), 4343, 4343), 0);
    EXPECT_EQ(readBundleFile(bundle / "own", kLimit), "own");
    EXPECT_EQ(readBundleFile(bundle / "roots", kLimit), "root");
    try {
        (void)readBundleFile(bundle / "others", kLimit);
        ADD_FAILURE() << "not refused";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EPERM);
    }
}

}  // namespace
}  // namespace tesk
