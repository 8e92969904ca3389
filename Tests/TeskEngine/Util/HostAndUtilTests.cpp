/*
 * These tests cover the host queries and small helpers behind the command line: kernel version,
 * system name, processor name, file attributes and the loop that waits for asynchronous work. Host
 * data is read from files the tests write themselves, so results do not depend on the machine. The
 * loop tests check that a value or an exception gets back to the caller, and use child processes
 * to see how a signal ends the program.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Host/HostInfo.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngine/Command/Command.hpp"
#include "TeskEngine/Util/AsyncUtil.hpp"
#include "TeskEngine/Util/URL+Attributes.hpp"

namespace tesk {
namespace {

using cli::AsyncUtil;
using cli::attributes;

TEST(HostInfo, KernelReleaseNumbers) {
    struct Case {
        const char* release;
        int64_t major, minor, patch;
    };
    // Missing or unreadable parts count as zero, a suffix such as "-18-arm64" is dropped, and a
    // fourth number is ignored.
    const Case cases[] = {
        {"6.1.0-18-arm64", 6, 1, 0}, {"6.18.44", 6, 18, 44}, {"14.5", 14, 5, 0},
        {"5", 5, 0, 0},              {"", 0, 0, 0},          {"abc", 0, 0, 0},
        {"4.19.0.1", 4, 19, 0},
    };
    for (const auto& c : cases) {
        auto v = platform::ProcessInfo::parseVersion(c.release);
        EXPECT_EQ(v.majorVersion, c.major) << c.release;
        EXPECT_EQ(v.minorVersion, c.minor) << c.release;
        EXPECT_EQ(v.patchVersion, c.patch) << c.release;
    }
}

TEST(HostInfo, OperatingSystemDisplayNameComesFromOSRelease) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"# comment\nNAME='Plain OS'\nVERSION=\"3 (\\\"quoted\\\")\"\n", "Plain OS 3 (\"quoted\")"},
        {"NAME=Bare\n", "Bare"},
        {"ID=nothing-useful\n", ""},
    };
    test::TempDir dir;
    // PRETTY_NAME wins when present; otherwise NAME is used, followed by VERSION if there is one.
    // Both kinds of quotes are removed and escaped quotes are restored.
    for (const auto& c : cases) {
        test::writeFile(dir / "os-release", c.text);
        EXPECT_EQ(platform::ProcessInfo::operatingSystemDisplayName((dir / "os-release").string()), c.expected) << c.text;
    }
    EXPECT_EQ(platform::ProcessInfo::operatingSystemDisplayName((dir / "missing").string()), "");
    // The command shows it as the system names itself.
    const auto own = platform::ProcessInfo::operatingSystemDisplayName();
    // A host without a usable name gives an empty string, and then there is nothing to compare.
    if (!own.empty()) {
        EXPECT_EQ(cli::Command::Info::getOSVersion(), own);
    }
}

class ProcessorInfo : public ::testing::Test {
protected:
    // The path is shared by the whole process, so it is reset before the fixture's directory
    // disappears and before another test asks for the processor.
    void TearDown() override { platform::setCPUInfoPath(std::nullopt); }
    void useCPUInfo(const std::string& text) {
        test::writeFile(dir / "cpuinfo", text);
        platform::setCPUInfoPath(dir / "cpuinfo");
    }
    test::TempDir dir;
};

TEST_F(ProcessorInfo, BrandFromTheKernelsDescription) {
    // The first "model name" wins over later ones, and "Hardware" is used when there is none. In
    // the last case the byte e9 is not valid UTF-8 on its own, so a fixed text takes its place.
    const std::pair<std::string, std::string> cases[] = {
        {"processor\t: 0\nmodel name\t: Apple M2\nflags\t: x\n\nprocessor\t: 1\nmodel name\t: Other\n", "Apple M2"},
        {"processor\t: 0\nBogoMIPS\t: 48.00\n\nHardware\t: Example Board\n", "Example Board"},
        {"processor\t: 0\nBogoMIPS\t: 48.00\n", ""},
        {"model name\t: Caf\xe9 CPU\n", "Unknown Processor"},
    };
    for (const auto& [text, brand] : cases) {
        useCPUInfo(text);
        EXPECT_EQ(cli::Command::Info::getProcessorInfo(), brand) << text;
    }
    platform::setCPUInfoPath(dir / "absent");
    EXPECT_EQ(cli::Command::Info::getProcessorInfo(), "");
}

TEST_F(ProcessorInfo, SizeQueryThenValue) {
    useCPUInfo("model name\t: Apple M2\n");
    size_t size = 0;
    // A null buffer asks only for the length. "Apple M2" has 8 characters and the ending zero
    // makes 9.
    ASSERT_EQ(platform::sysctlbyname("machdep.cpu.brand_string", nullptr, &size), 0);
    EXPECT_EQ(size, 9u);
    char small[4];
    size_t smallSize = sizeof small;
    // Four bytes cannot hold nine: the call fails with ENOMEM.
    EXPECT_EQ(platform::sysctlbyname("machdep.cpu.brand_string", small, &smallSize), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(platform::sysctlbyname("hw.unknown", nullptr, &size), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileAttributesTest, ReadsAFileAndReportsAMissingOne) {
    test::TempDir dir;
    test::writeFile(dir / "disk.aimg", std::string(5000, 'x'));
    auto a = attributes(dir / "disk.aimg");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, 5000u);
    EXPECT_EQ(a->type, std::filesystem::file_type::regular);

    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    auto missing = attributes(dir / "nothing");
    // The old buffer goes back before any check, since the stream must not keep pointing at a
    // local object.
    std::cout.rdbuf(old);
    EXPECT_FALSE(missing);
    std::string printed = captured.str();
    EXPECT_EQ(printed.rfind("FileAttribute error: ", 0), 0u);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
}

TEST(AsyncRunLoop, ReturnsTheWorksValueAlsoWhenItFinishesFirst) {
    EXPECT_EQ(AsyncUtil::asyncRunLoop<int>([](const AsyncUtil::Cancellation&) { return 42; }), 42);
    EXPECT_EQ(AsyncUtil::asyncRunLoop<std::string>([](const AsyncUtil::Cancellation&) {
                  // The delay makes the caller wait for the work; the work above may be done
                  // before the waiting starts.
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  return std::string("late");
              }),
              "late");
}

TEST(AsyncRunLoop, AnExceptionOfTheWorkReachesTheCaller) {
    try {
        AsyncUtil::asyncRunLoop([](const AsyncUtil::Cancellation&) { throw std::runtime_error("work failed"); });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "work failed");
    }
}

TEST(AsyncRunLoopDeathTest, OutputPrintedBeforeASignalIsFlushed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child runs this body again: it takes the parent's file.
    test::TempDir dir;
    // The child has a temporary directory of its own, so the path travels in the environment. Only
    // the parent finds the variable unset and fills it in.
    if (!std::getenv("TESK_TEST_FLUSH_OUT")) ::setenv("TESK_TEST_FLUSH_OUT", (dir / "out.txt").c_str(), 1);
    const std::string out = std::getenv("TESK_TEST_FLUSH_OUT");
    // Status 4 means the file could not be opened and 3 that the loop returned; only an end
    // through the signal gives 0.
    EXPECT_EXIT(
        {
            if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(4);
            std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);  // fully buffered, as into a pipe
            AsyncUtil::asyncRunLoop([](const AsyncUtil::Cancellation&) {
                // The text is far smaller than the buffer and is not flushed here, so it reaches
                // the file only if the signal's handling flushes it.
                std::printf("progress 50%%\n");
                ::kill(::getpid(), SIGTERM);
                std::this_thread::sleep_for(std::chrono::seconds(30));
            });
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(test::readFile(out), "progress 50%\n");
    ::unsetenv("TESK_TEST_FLUSH_OUT");
}

TEST(AsyncRunLoopDeathTest, SignalsEndTheProcessWithStatusZeroWhileWorkRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGINT, SIGTERM}) {
        EXPECT_EXIT(
            {
                AsyncUtil::asyncRunLoop([sig](const AsyncUtil::Cancellation&) {
                    ::kill(::getpid(), sig);
                    // The work outlasts the signal by far, so the process has to end while it is
                    // still running.
                    std::this_thread::sleep_for(std::chrono::seconds(30));
                });
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // Afterwards the signal has its default effect again.
    EXPECT_EXIT(
        {
            AsyncUtil::asyncRunLoop([](const AsyncUtil::Cancellation&) {});
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::_Exit(3);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace tesk
