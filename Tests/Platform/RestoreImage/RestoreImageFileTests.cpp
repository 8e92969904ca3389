// Restore image files: the format, what a host supports, and the program
// that writes them.

#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/RestoreImage/VZMacOSRestoreImage.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Support/TestSupport.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory for images, and clears the settings override afterwards so
// that host limits set by one test do not reach the next, even when an assertion ended the test
// early.
class RestoreImageFileTest : public ::testing::Test {
protected:
    void TearDown() override { VZSettings::setOverride(std::nullopt); }
    // Each call replaces the same file, so an image written earlier in a test is gone after the
    // next call.
    fs::path write(const std::string& text) {
        test::writeFile(dir / "image.ipsw", text);
        return dir / "image.ipsw";
    }
    // Runs the program with the options passed as separate arguments, its own path put in front as
    // argv[0].
    test::ProcessResult make(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {(test::binaryDir() / "make-restore-image").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        return test::runProcess(argv);
    }
    test::TempDir dir;
};

TEST_F(RestoreImageFileTest, TheProgramWritesWhatLoadReads) {
    auto out = dir / "made.ipsw";
    auto result = make({"--os-version", "14.2.1", "--build-version", "23C71", "--hardware-model-revision", "1",
                        "--minimum-cpu", "4", "--minimum-memory-mb", "8192", "--install-time-ms", "1500", "--fail-at",
                        "0.25", "--size-mb", "3", out.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    // The size covers the whole file, header included: 3 MB here means 3 * 1048576 = 3145728
    // bytes.
    EXPECT_EQ(fs::file_size(out), 3u << 20);
    auto text = test::readFile(out);
    // rfind with position 0 can match only at the very start, so this is a prefix check that does
    // not search the 3 MiB of text.
    EXPECT_EQ(text.rfind("TESK-RESTORE-IMAGE 1\n{", 0), 0u);

    auto image = VZMacOSRestoreImage::load(out);
    EXPECT_EQ(image.url(), out);
    EXPECT_EQ(image.operatingSystemVersion(), (VZSettings::Version{14, 2, 1}));
    EXPECT_EQ(image.operatingSystemVersionText(), "14.2.1");
    EXPECT_EQ(image.buildVersion(), "23C71");
    EXPECT_EQ(image.installDuration().count(), 1500);
    // 0.25 has an exact binary form, so comparing with == holds after the trip through text.
    EXPECT_EQ(image.failAtFraction(), 0.25);
    auto requirements = image.mostFeaturefulSupportedConfiguration();
    // No override is set in this test, so the default settings must accept revision 1, 4 CPUs and
    // 8 GiB. The assertion also guards the dereferences below.
    ASSERT_TRUE(requirements);
    EXPECT_EQ(requirements->hardwareModel.revision(), 1u);
    EXPECT_EQ(requirements->minimumSupportedCPUCount, 4);
    EXPECT_EQ(requirements->minimumSupportedMemorySize, 8192ull << 20);
}

TEST_F(RestoreImageFileTest, TheProgramRefusesBadOptions) {
    for (const auto& options : std::vector<std::vector<std::string>>{
             {(dir / "x").string()},                                  // no version
             {"--os-version", "14.1"},                                // no output
             {"--os-version", "fourteen", (dir / "x").string()},
             {"--os-version", "14.1", "--minimum-cpu", "0x10", (dir / "x").string()},
             {"--os-version", "14.1", "--minimum-cpu", "-1", (dir / "x").string()},
             {"--os-version", "14.1", "--fail-at", "1.5", (dir / "x").string()},
             {"--os-version", "14.1", "--colour", "red", (dir / "x").string()}}) {
        SCOPED_TRACE(options.front());
        auto result = make(options);
        // 64 is EX_USAGE from sysexits.h, the usual status for a bad command line.
        EXPECT_EQ(result.status, 64);
        EXPECT_NE(result.err.find("usage:"), std::string::npos);
    }
    // The rows that name an output all name this path, so one look after the loop shows that no
    // refused run left a file behind.
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(RestoreImageFileTest, LoadRefusesWhatIsNotARestoreImage) {
    EXPECT_THROW(VZMacOSRestoreImage::load(dir / "missing.ipsw"), VZError);
    EXPECT_THROW(VZMacOSRestoreImage::load(dir.path()), VZError);
    // Each text fails for its own reason: nothing at all, another format number, no second line, a
    // line that is not JSON, a version missing or given as a number, a revision missing or
    // negative, a CPU count of zero, a fraction above 1.
    for (const std::string text :
         {"", "TESK-RESTORE-IMAGE 2\n{\"osVersion\":\"14\",\"hardwareModelRevision\":2}\n",
          "TESK-RESTORE-IMAGE 1\n", "TESK-RESTORE-IMAGE 1\nnot json\n",
          "TESK-RESTORE-IMAGE 1\n{\"hardwareModelRevision\":2}\n",
          "TESK-RESTORE-IMAGE 1\n{\"osVersion\":14,\"hardwareModelRevision\":2}\n",
          "TESK-RESTORE-IMAGE 1\n{\"osVersion\":\"14\"}\n",
          "TESK-RESTORE-IMAGE 1\n{\"osVersion\":\"14\",\"hardwareModelRevision\":-2}\n",
          "TESK-RESTORE-IMAGE 1\n{\"osVersion\":\"14\",\"hardwareModelRevision\":2,\"minimumCPUCount\":0}\n",
          "TESK-RESTORE-IMAGE 1\n{\"osVersion\":\"14\",\"hardwareModelRevision\":2,\"failAtFraction\":2}\n"}) {
        SCOPED_TRACE(text);
        // Caught by hand because the error's code is checked as well as its type.
        try {
            VZMacOSRestoreImage::load(write(text));
            ADD_FAILURE() << "loaded";
        } catch (const VZError& e) {
            EXPECT_EQ(e.code(), VZError::Code::restoreImageLoadFailed);
        }
    }
    // Unknown members and trailing bytes are fine.
    auto image = VZMacOSRestoreImage::load(
        write("TESK-RESTORE-IMAGE 1\n{\"osVersion\":\"13\",\"hardwareModelRevision\":2,\"extra\":[1]}\n\x01\x02 padding"));
    EXPECT_EQ(image.operatingSystemVersion().majorVersion, 13);
    // Members left out have defaults: no failure point and an install time of zero.
    EXPECT_FALSE(image.failAtFraction());
    EXPECT_EQ(image.installDuration().count(), 0);
}

TEST_F(RestoreImageFileTest, LoadReadsNoLineBeyondItsLimit) {
    // Sparse files of 1 GiB whose line never ends: read whole, either would
    // take a gigabyte of memory.
    for (const std::string& start : {std::string(), std::string(VZMacOSRestoreImage::magicLine) + "\n",
                                    std::string(VZMacOSRestoreImage::magicLine) + " and more"}) {
        SCOPED_TRACE(start);
        auto path = write(start);
        // Growing the file fills it with zeros that take no disk space, and since none of them is
        // a newline, the open line runs to the end of the file.
        fs::resize_file(path, 1ull << 30);
        try {
            VZMacOSRestoreImage::load(path);
            ADD_FAILURE() << "loaded";
        } catch (const VZError& e) {
            EXPECT_EQ(e.code(), VZError::Code::restoreImageLoadFailed);
        }
    }
    // The peak is that of the whole process, earlier tests included, so the bound leaves room for
    // them while staying well under the 1 GiB that reading one file whole would need.
    EXPECT_LT(test::peakResidentBytes(::getpid()), 300ull << 20);
}

TEST_F(RestoreImageFileTest, SupportDependsOnTheModelAndTheHostLimits) {
    VZSettings settings;
    settings.limits.maximumCPUCount = 4;
    settings.limits.maximumMemorySize = 8ull << 30;
    // Host limits for this test: 4 CPUs and 8 GiB. TearDown removes them.
    VZSettings::setOverride(settings);
    struct Case {
        uint32_t revision;
        uint64_t cpus;
        uint64_t memory;
        bool supported;
    };
    // Needs equal to the limits still pass, as in the first row. 5 CPUs, or a single byte over 8
    // GiB, is too much. Revisions 1 and 2 are supported, while 0 and 3 are not, however little
    // they ask for.
    for (const auto& c : std::vector<Case>{{2, 4, 8ull << 30, true},
                                           {1, 1, 1ull << 30, true},
                                           {3, 1, 1ull << 30, false},
                                           {0, 1, 1ull << 30, false},
                                           {2, 5, 1ull << 30, false},
                                           {2, 1, (8ull << 30) + 1, false}}) {
        SCOPED_TRACE(testing::Message() << c.revision << " " << c.cpus << " " << c.memory);
        auto path = write(VZMacOSRestoreImage::encode({{"osVersion", "14.0"},
                                                       {"hardwareModelRevision", c.revision},
                                                       {"minimumCPUCount", c.cpus},
                                                       {"minimumMemorySize", c.memory}}));
        // An image the host cannot run still loads without an error. Only the configuration comes
        // back empty.
        EXPECT_EQ(VZMacOSRestoreImage::load(path).mostFeaturefulSupportedConfiguration().has_value(), c.supported);
    }
}

}  // namespace
}  // namespace tesk::platform
