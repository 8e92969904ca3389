/*
 * Checks the general helpers of the engine: text and version parsing, validators, file checks,
 * running tools, writing JSON to a descriptor, file sizes and mode flags. Most tests walk a table
 * of inputs and expected results, while the others work on real files, pipes and child processes.
 * Failures take different forms: the parsers and validators give a fallback or false, whereas a
 * missing path, a tool that cannot start or a failed write raises an exception. The size tests
 * share a fixture whose files have either a logical size alone or blocks allocated as well.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/Util.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The text "sha256:" is taken out wherever it stands and as often as it occurs, and then at most
// twelve characters are kept. So "xsha256:0123456789abcdef" first becomes "x0123456789abcdef" and
// then "x0123456789a".
TEST(UtilText, ShortenSHA) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"sha256:" + std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), "0123456789ab"},
        {"abc", "abc"},
        {"sha256:sha256:abc", "abc"},
        {"", ""},
        {"xsha256:0123456789abcdef", "x0123456789a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::shortenSHA(c.input), c.expected) << c.input;
}

// Bytes outside the range from space to "~" become "%" and two uppercase hex digits, one group for
// each byte, so the two bytes of an accented letter give "%C3%A9". The "%" itself must be encoded
// too, as "%25", or a plain text such as "%41" would decode to something else.
TEST(UtilText, MetadataValuesArePrintableASCIIAndDecodeBack) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"/data/ipsw/UniversalMac_14.0_Restore.ipsw", "/data/ipsw/UniversalMac_14.0_Restore.ipsw"},
        {"/home/ren\xC3\xA9/a b~", "/home/ren%C3%A9/a b~"},
        {"100%", "100%25"},
        {std::string("tab\tnul\0del\x7F", 12), "tab%09nul%00del%7F"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentEncodedMetadataValue(c.plain), c.encoded);
        EXPECT_EQ(percentDecodedMetadataValue(c.encoded), c.plain) << c.encoded;
    }
    // A "%" without two hex digits after it is kept.
    for (std::string text : {"%", "a%2", "%zz", "%%41"}) {
        // In "%%41" the first "%" is followed by "%4", which is no hex pair, so it stays. Reading
        // goes on at the next character, where "%41" gives "A".
        std::string expected = text == "%%41" ? "%A" : text;
        EXPECT_EQ(percentDecodedMetadataValue(text), expected) << text;
    }
}

// The part before the first dot must be a whole signed 64-bit number, with an optional sign, or
// the result is 0. "14a.1" therefore gives 0 and not 14, and 9223372036854775808, one above
// INT64_MAX, gives 0 instead of being clamped.
TEST(UtilText, OSMajorVersion) {
    struct Case {
        std::string input;
        int64_t expected;
    } cases[] = {
        {"14.4.1", 14}, {"15", 15}, {"+13.0", 13}, {"-2.1", -2}, {"", 0}, {"x.1", 0}, {".5", 0},
        {"14a.1", 0},   {"+", 0},   {"9223372036854775807.1", INT64_MAX}, {"9223372036854775808", 0},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::getOSMajorVersion(c.input), c.expected) << c.input;
}

// Six pairs of hex digits in either case, separated by colons. "a:bb:cc:dd:ee:ff0" has the right
// length of 17 characters and the right number of colons, so neither check would be enough to
// refuse it.
TEST(UtilValidators, MacAddress) {
    struct Case {
        std::string input;
        bool valid;
    } cases[] = {
        {"AA:bb:CC:dd:EE:ff", true}, {"00:11:22:33:44:55", true}, {"aa-bb-cc-dd-ee-ff", false},
        {"aa:bb:cc:dd:ee", false},   {"aa:bb:cc:dd:ee:ff:00", false}, {"a:bb:cc:dd:ee:ff0", false},
        {"gg:bb:cc:dd:ee:ff", false}, {"", false}, {" aa:bb:cc:dd:ee:f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::isValidMacAddress(c.input), c.valid) << c.input;
}

// Both ends of each range are valid values. The minimums are asserted to be positive first,
// because minMemory is unsigned and subtracting one from zero below would wrap.
TEST(UtilValidators, CPUAndMemoryBounds) {
    ASSERT_GE(Util::minCPU(), 1);
    ASSERT_GE(Util::maxCPU(), Util::minCPU());
    ASSERT_GT(Util::minMemory(), 0u);
    ASSERT_GE(Util::maxMemory(), Util::minMemory());

    EXPECT_TRUE(Util::isValidCPU(static_cast<int32_t>(Util::minCPU())));
    EXPECT_TRUE(Util::isValidCPU(static_cast<int32_t>(Util::maxCPU())));
    EXPECT_FALSE(Util::isValidCPU(static_cast<int32_t>(Util::minCPU() - 1)));
    EXPECT_FALSE(Util::isValidCPU(static_cast<int32_t>(Util::maxCPU() + 1)));

    EXPECT_FALSE(Util::isValidMemory(-1));
    EXPECT_TRUE(Util::isValidMemory(static_cast<int32_t>(Util::minMemory())));
    EXPECT_FALSE(Util::isValidMemory(static_cast<int32_t>(Util::minMemory() - 1)));
    // isValidMemory takes a 32-bit value. The strict comparison leaves room for the maximum plus
    // one, which must still fit to be a meaningful test.
    if (Util::maxMemory() < static_cast<uint64_t>(INT32_MAX)) {
        EXPECT_TRUE(Util::isValidMemory(static_cast<int32_t>(Util::maxMemory())));
        EXPECT_FALSE(Util::isValidMemory(static_cast<int32_t>(Util::maxMemory() + 1)));
    }
}

TEST(UtilFiles, ExistenceChecks) {
    TempDir dir;
    test::writeFile(dir / "file", "x");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "sub", dir / "link-to-dir");

    // Starts as true so that the file check passes only if the call writes false. The directory
    // check then has to turn it back to true.
    bool isDir = true;
    EXPECT_TRUE(Util::pathExists((dir / "file").string(), &isDir));
    EXPECT_FALSE(isDir);
    EXPECT_TRUE(Util::pathExists((dir / "sub").string(), &isDir));
    EXPECT_TRUE(isDir);
    EXPECT_FALSE(Util::pathExists((dir / "missing").string()));

    EXPECT_FALSE(Util::directoryExists(dir / "file"));
    EXPECT_FALSE(Util::directoryExists(dir / "missing"));
    EXPECT_TRUE(Util::directoryExists(dir / "sub"));
    // A link to a directory counts as a directory, so the check follows links.
    EXPECT_TRUE(Util::directoryExists(dir / "link-to-dir"));
}

TEST(UtilFiles, CErrorDescribesErrno) {
    // Without an argument cError reads errno, so nothing that could change errno may come between
    // this line and the call.
    errno = ENOENT;
    EXPECT_EQ(Util::cError(), "No such file or directory");
    EXPECT_EQ(Util::cError(EACCES), "Permission denied");
}

TEST(UtilShell, CollectsStatusAndBothStreams) {
    auto r = Util::shell("/bin/sh", {"-c", "echo out; echo err >&2; exit 1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

// 300000 bytes exceed the usual 65536 of a Linux pipe. A reader that waited for the end of
// standard output first would hang, since the tool would be blocked on its full error pipe.
TEST(UtilShell, DrainsLargeOutputOnBothPipes) {
    // More than a pipe buffer on each stream, the error stream written first.
    auto r = Util::shell("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' b >&2; head -c 300000 /dev/zero | tr '\\0' a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(300000, 'a'));
    EXPECT_EQ(r.err, std::string(300000, 'b'));
}

TEST(UtilShell, ToolDoesNotInheritAnIgnoredBrokenPipe) {
    // Our programs ignore SIGPIPE; the tools they run must not.
    auto previous = signal(SIGPIPE, SIG_IGN);
    auto r = Util::shell("/bin/grep", {"SigIgn", "/proc/self/status"});
    // Restored before the checks, because a failing ASSERT_EQ returns from the test at once and
    // would leave SIGPIPE ignored for later tests.
    signal(SIGPIPE, previous);
    ASSERT_EQ(r.status, 0) << r.err;
    unsigned long long ignored = std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(UtilShell, InvalidUTF8BecomesEmptyText) {
    auto r = Util::shell("/bin/sh", {"-c", "printf '\\377\\376'; printf 'ok' >&2"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ok");
}

TEST(UtilShell, MissingExecutableThrowsAndPathIsNotSearched) {
    EXPECT_THROW(Util::shell("/nonexistent/tool", {}), std::system_error);
    EXPECT_THROW(Util::shell("sh", {"-c", "true"}), std::system_error);
}

TEST(UtilJSON, EncodeWriteJSONEscapesSlashesWithoutNewline) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Util::encodeWriteJSON(fds[1], nlohmann::json{{"path", "/a/b"}, {"n", 1}});
    // With the write end closed, the read below returns 0 instead of blocking if nothing was
    // written.
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    ASSERT_GT(n, 0);
    std::string text(buf, static_cast<size_t>(n));
    EXPECT_EQ(nlohmann::json::parse(text), (nlohmann::json{{"path", "/a/b"}, {"n", 1}}));
    // Parsing cannot show this, as "\/" and "/" decode to the same character, so the raw text is
    // searched.
    EXPECT_NE(text.find(R"("\/a\/b")"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
}

TEST(UtilJSON, EncodingFailureWritesNothingAndReportsOnStdout) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The write end stays open during the read, so an empty pipe would block it. In non-blocking
    // mode the read gives -1 instead.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    testing::internal::CaptureStdout();
    // The two bytes are not valid UTF-8, which the JSON library refuses to serialize by default.
    Util::encodeWriteJSON(fds[1], nlohmann::json{{"bad", std::string("\xff\xfe")}});
    std::string printed = testing::internal::GetCapturedStdout();
    char buf[16];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(printed.rfind("Error writing result: ", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');
}

TEST(UtilJSON, AWriteThatFailsIsRaised) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    // Fills the pipe until a write gives -1. Without O_NONBLOCK the loop would block here once the
    // pipe is full.
    while (write(fds[1], block.data(), block.size()) > 0) {
    }
    try {
        Util::encodeWriteJSON(fds[1], nlohmann::json{{"n", 1}});
        ADD_FAILURE() << "a full pipe took the record";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
    }
    close(fds[0]);
    close(fds[1]);
}

class SizeHelpers : public testing::Test {
protected:
    static constexpr uint64_t GiB = 1ull << 30;

    // A file whose logical size is `size` and that has no blocks allocated.
    void sparse(const fs::path& p, uint64_t size) {
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
    }
    // A file with `size` bytes allocated; false when the file system cannot.
    bool allocated(const fs::path& p, uint64_t size) {
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) return false;
        // Mode 0 reserves the blocks and also extends the file to that size.
        bool ok = fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0;
        close(fd);
        return ok;
    }

    TempDir dir;
};

TEST_F(SizeHelpers, TotalSizeOfFilesAndTrees) {
    sparse(dir / "a", GiB + GiB / 2);
    fs::create_directories(dir / "tree/sub/.hidden");
    test::writeFile(dir / "tree/one", std::string(1000, 'x'));
    test::writeFile(dir / "tree/sub/.hidden/two", std::string(24, 'y'));
    // A symbolic link's size is the length of its target text, 11 bytes here. The tree therefore
    // comes to 1000 + 24 + 11 = 1035 bytes: hidden entries count, and the directories add nothing
    // of their own.
    fs::create_symlink("/etc/passwd", dir / "tree/sub/link");

    EXPECT_EQ(getTotalSize(dir / "a"), GiB + GiB / 2);
    EXPECT_EQ(getTotalSizeInGB(dir / "a"), 2u);  // 1.5 rounds up
    // Links count their own size, never their target's.
    EXPECT_EQ(getTotalSize(dir / "tree"), 1000u + 24u + std::string("/etc/passwd").size());
    // Sparse: nothing allocated.
    EXPECT_LT(getAllocatedSize(dir / "a"), 1024u * 1024u);

    // The multiplication comes first, so integer division yields 429496729 bytes, about 0.4 GiB,
    // which rounds down to 0.
    sparse(dir / "small", GiB * 4 / 10);
    EXPECT_EQ(getTotalSizeInGB(dir / "small"), 0u);
}

TEST_F(SizeHelpers, AllocatedSizeRoundsToNearestGB) {
    if (!allocated(dir / "big", GiB + GiB / 2) || !allocated(dir / "small", GiB * 4 / 10)) {
        GTEST_SKIP() << "file system cannot preallocate";
    }
    // A lower bound only, since a file system may allocate more than was asked for.
    EXPECT_GE(getAllocatedSize(dir / "big"), GiB + GiB / 2);
    EXPECT_EQ(getAllocatedSizeInGB(dir / "big"), 2u);
    EXPECT_EQ(getAllocatedSizeInGB(dir / "small"), 0u);
    EXPECT_GE(getAllocatedSize(dir.path()), GiB + GiB / 2 + GiB * 4 / 10);
}

TEST_F(SizeHelpers, MissingPathThrows) {
    EXPECT_THROW(getAllocatedSize(dir / "missing"), fs::filesystem_error);
    EXPECT_THROW(getTotalSizeInGB(dir / "missing"), fs::filesystem_error);
}

TEST(SizeConversion, GigabytesToBytes) {
    EXPECT_EQ(gigabytesToBytes(40), 42949672960ull);
    EXPECT_EQ(gigabytesToBytes(0), 0u);
    // The expected value is 2^64 - 2^30, the largest multiple of 2^30 that fits in 64 bits. One
    // gigabyte more would wrap to 0.
    EXPECT_EQ(gigabytesToBytes(kMaxGigabytes), UINT64_MAX - (1ull << 30) + 1);
}

TEST(UtilModes, FlagsFollowPresenceNotValue) {
    struct Case {
        const char* variable;
        bool (*flag)();
    } cases[] = {
        {"TESK_ENGINE_HELPER", &Util::isHelperMode},
        {"TESK_ENGINE_TERMINAL", &Util::isEmbeddedTerminalMode},
        {"TESK_ENGINE_FLUSH", &Util::isToolkitCLIMode},
    };
    for (const auto& c : cases) {
        {
            test::ScopedEnv env(c.variable, std::nullopt);
            EXPECT_FALSE(c.flag()) << c.variable;
        }
        // Even an empty value or "false" turns the flag on, so a mode can be switched off only by
        // removing its variable.
        for (const char* value : {"", "false", "1"}) {
            test::ScopedEnv env(c.variable, std::string(value));
            EXPECT_TRUE(c.flag()) << c.variable << "=" << value;
        }
    }
}

}  // namespace
}  // namespace tesk
