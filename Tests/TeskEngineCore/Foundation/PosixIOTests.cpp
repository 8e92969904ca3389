#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/FileDescriptor.hpp"
#include "TeskEngineCore/PosixIO.hpp"
#include "TeskEngineCore/SparseCopy.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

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
    int released = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_TRUE(isOpen(released));
    kept.reset(released);
    EXPECT_EQ(kept.close(), 0);
    EXPECT_FALSE(isOpen(released));
}

TEST(PosixIO, WritesAndReadsWholeFiles) {
    TempDir dir;
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i);
    {
        FileDescriptor fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        writeAll(fd.get(), big);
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
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
    FileDescriptor readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    try {
        writeAll(readOnly.get(), "x");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
    }
    EXPECT_FALSE(tryWriteAll(readOnly.get(), "x"));
    EXPECT_THROW(throwErrno("ctx", dir / "p", EACCES), fs::filesystem_error);
}

TEST(SparseCopy, KeepsContentModeAndHoles) {
    TempDir dir;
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
    struct stat source {}, st {};
    ASSERT_EQ(::stat((dir / "disk").c_str(), &source), 0);
    ASSERT_EQ(::stat((dir / "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No more allocated than the source (plus a block's slack per range).
    EXPECT_LE(st.st_blocks, source.st_blocks + 16) << "holes were filled";
}

TEST(SparseCopy, RefusesAnExistingTargetAndLeavesNothingOnFailure) {
    TempDir dir;
    test::writeFile(dir / "a", "a");
    test::writeFile(dir / "b", "b");
    EXPECT_THROW(sparseCopy(dir / "a", dir / "b"), fs::filesystem_error);
    EXPECT_EQ(readWholeFile(dir / "b"), "b");
    EXPECT_THROW(sparseCopy(dir / "missing", dir / "c"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "c"));
}

}  // namespace
}  // namespace tesk
