// Installation from restore images made by the build's make-restore-image.

#include <future>

#include <gtest/gtest.h>

#include "Platform/Virtualization/VZSimulatedGuest.hpp"
#include "RuntimeTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/VM/VMInstaller.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using namespace runtimetest;
using platform::VZError;
using platform::VZVirtualMachineState;

// Images are built by running the real tool, and results are checked by reading the bundle's
// configuration back from disk, so the tests see what was stored and not what the installer holds
// in memory.
class InstallerTest : public RuntimeTest {
protected:
    // The tool takes its options first and the output path last. Calls with the same name write to
    // the same path, so pass different names where two images must exist together.
    fs::path image(const std::vector<std::string>& options, const std::string& name = "restore.ipsw") {
        std::vector<std::string> argv = {(test::binaryDir() / "make-restore-image").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back((images.path() / name).string());
        auto result = test::runProcess(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        return images.path() / name;
    }

    // memorySize is in bytes and memorySizeMB in megabytes: 4096 becomes 4096 << 20, or
    // 4294967296. Both are set because the installer may raise one without the other.
    static VMRuntimeConfiguration configuration(const std::string& name, int64_t cpu = 2, uint64_t memoryMB = 4096) {
        VMRuntimeConfiguration c(name);
        c.cpu = cpu;
        c.memorySizeMB = memoryMB;
        c.memorySize = memoryMB << 20;
        c.diskSizeGB = 2;
        return c;
    }

    // Reads the file anew on each call, so a value taken before an installation does not show
    // later changes.
    static VMRuntimeConfiguration stored(const std::string& name) {
        return VMRuntimeConfiguration::read(VMRuntimeConfiguration(name).configURL());
    }

    test::TempDir images;
};

// With the host limited to 4 CPUs, an image that needs 8 is refused, as is one with hardware model
// revision 3. The refusal comes from createVMForInstallation and not from the constructor, and it
// must come before the bundle directory is made.
TEST_F(InstallerTest, AnImageThisHostCannotRunCreatesNothing) {
    setSettings({{"limits", {{"maximumCPUCount", 4}}}});
    for (const auto& options : std::vector<std::vector<std::string>>{
             {"--os-version", "14.1", "--hardware-model-revision", "3"},
             {"--os-version", "14.1", "--minimum-cpu", "8"}}) {
        SCOPED_TRACE(options.back());
        VMInstaller installer(image(options), configuration("unsupported"));
        try {
            installer.createVMForInstallation(nullptr);
            ADD_FAILURE() << "created";
        } catch (const VirtualMachineError& e) {
            EXPECT_EQ(e.kind(), VirtualMachineError::Kind::unsupported);
        }
        EXPECT_FALSE(fs::exists(VMRuntimeConfiguration("unsupported").vmDataDirURL));
    }
}

TEST_F(InstallerTest, LoadingRefusesWhatIsNoRestoreImage) {
    EXPECT_THROW(VMInstaller(images / "missing.ipsw", configuration("x")), VZError);
    // The content begins with the ZIP signature, so a check of the first bytes alone would let it
    // through.
    test::writeFile(images / "other.ipsw", "PK\x03\x04 something else");
    EXPECT_THROW(VMInstaller(images / "other.ipsw", configuration("x")), VZError);
}

// The request of 1 CPU and 2048 MB lies below the image's minimum of 2 and 4096. The machine that
// installs runs with the requested sizes, while the stored configuration is raised for later
// starts.
TEST_F(InstallerTest, TheMachineInstallsWithTheGivenSizesAndTheBundleKeepsTheMinimums) {
    auto restore = image({"--os-version", "13.4", "--minimum-cpu", "2", "--minimum-memory-mb", "4096"});
    VMInstaller installer(restore, configuration("small", 1, 2048));
    auto core = installer.createVMForInstallation(nullptr);
    EXPECT_EQ(core->vmConfig().CPUCount, 1);
    EXPECT_EQ(core->vmConfig().memorySize, 2048ull << 20);
    auto before = stored("small");
    EXPECT_EQ(before.cpu, 2);
    EXPECT_EQ(before.memorySize, 4294967296ull);
    // Only the byte count is raised to the minimum; the megabyte field still holds the requested
    // 2048.
    EXPECT_EQ(before.memorySizeMB, 2048u);
    EXPECT_FALSE(before.installed);
    EXPECT_TRUE(fs::exists(before.diskURL()));
    EXPECT_EQ(fs::file_size(before.diskURL()), 2ull << 30);
    EXPECT_TRUE(fs::exists(before.diskAuxURL()));

    std::vector<double> seen;
    installer.runInstallWithProgress(core, [&](double fraction) { seen.push_back(fraction); });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);
    // Sorted allows equal neighbours, so a repeated value passes but a step backwards does not.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(stored("small").installed);
    EXPECT_EQ(stored("small").cpu, 2);

    // Left running for the caller, who stops it; the disk now boots the
    // installed version.
    EXPECT_EQ(core->vmInstance()->state(), VZVirtualMachineState::running);
    core->stop();
    auto contents = platform::VZSimulatedGuest::installedDiskContents(before.diskURL());
    ASSERT_TRUE(contents);
    EXPECT_EQ((*contents)["osVersion"], "13.4");
    // Same size as before the installation, 2 GB from diskSizeGB: installing writes into the disk
    // without resizing it.
    EXPECT_EQ(fs::file_size(before.diskURL()), 2ull << 30);

    // The second machine is built only from the stored configuration and metadata.json, which
    // shows that the bundle on disk is enough to boot from.
    auto booted = VirtualMachineCore::create(stored("small"), ImageMetadata::read(before.vmDataDirURL / "metadata.json"),
                                             nullptr);
    booted->start(false);
    // The event kind is tested first because [] on a const json needs the key to exist, and other
    // events may carry no message.
    ASSERT_TRUE(waitForGuestEvent("small", [](const json& e) {
        return e["event"] == "sent" && e["message"]["action"] == "vm_initialize" &&
               e["message"]["response"]["vm_os_version"] == "13.4";
    }));
    booted->stop();
}

// Counterpart of the test above: 3 CPUs and 6144 MB exceed the minimum of 2 and 4096 and are
// stored as requested.
TEST_F(InstallerTest, SizesAboveTheMinimumsAreKept) {
    auto restore = image({"--os-version", "14.0", "--minimum-cpu", "2", "--minimum-memory-mb", "4096"});
    VMInstaller installer(restore, configuration("big", 3, 6144));
    installer.createVMForInstallation(nullptr);
    EXPECT_EQ(stored("big").cpu, 3);
    EXPECT_EQ(stored("big").memorySize, 6144ull << 20);
}

// Both machines come from one image, so the hardware model follows the image while the machine
// identifier is made anew for each creation.
TEST_F(InstallerTest, TwoInstallationsGetDifferentMachineIdentifiers) {
    auto restore = image({"--os-version", "14.0"});
    VMInstaller one(restore, configuration("one"));
    VMInstaller two(restore, configuration("two"));
    auto a = one.createVMForInstallation(nullptr)->imageMetadata();
    auto b = two.createVMForInstallation(nullptr)->imageMetadata();
    EXPECT_EQ(a.hardwareModel, b.hardwareModel);
    EXPECT_NE(a.machineIdentifier, b.machineIdentifier);
}

TEST_F(InstallerTest, EveryProgressValueArrivesBeforeTheReturnEvenFromAFailingHandler) {
    auto restore = image({"--os-version", "14.0", "--install-time-ms", "40"});
    VMInstaller installer(restore, configuration("slow-reader"));
    auto core = installer.createVMForInstallation(nullptr);
    std::vector<double> seen;
    // At 3 ms for each of 21 values the handler needs at least 63 ms, more than the 40 ms given
    // for the installation. It falls behind, so the call has to wait until the remaining values
    // are delivered. The value is stored before the throw, so failed calls count too.
    installer.runInstallWithProgress(core, [&](double fraction) {
        // A slow reader that also fails every time.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        seen.push_back(fraction);
        throw std::runtime_error("handler failure");
    });
    EXPECT_EQ(seen.size(), 21u);  // the initial value and twenty steps
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_TRUE(stored("slow-reader").installed);
    core->stop();
}

// Covers three ways to end without an installed system: a failure halfway, a cancel during the run
// and a cancel before it. In each the stored installed flag must stay false.
TEST_F(InstallerTest, FailedOrCancelledInstallationsLeaveTheBundleUninstalled) {
    {
        auto restore = image({"--os-version", "14.0", "--fail-at", "0.5"}, "failing.ipsw");
        VMInstaller installer(restore, configuration("failing"));
        auto core = installer.createVMForInstallation(nullptr);
        std::vector<double> seen;
        try {
            installer.runInstallWithProgress(core, [&](double f) { seen.push_back(f); });
            ADD_FAILURE() << "installed";
        } catch (const VZError& e) {
            EXPECT_EQ(e.code(), VZError::Code::installationFailed);
        }
        EXPECT_FALSE(stored("failing").installed);
        EXPECT_LT(seen.back(), 0.5);
        // A failed installation stops the machine, whereas a successful one leaves it running for
        // the caller.
        EXPECT_EQ(core->vmInstance()->state(), VZVirtualMachineState::stopped);
        EXPECT_FALSE(platform::VZSimulatedGuest::installedDiskContents(stored("failing").diskURL()));
    }
    {
        // Four seconds leave room for the cancel to arrive while the installation is still under
        // way.
        auto restore = image({"--os-version", "14.0", "--install-time-ms", "4000"}, "long.ipsw");
        VMInstaller installer(restore, configuration("cancelled"));
        auto core = installer.createVMForInstallation(nullptr);
        auto token = std::make_shared<CancellationToken>();
        try {
            // Cancelled by the caller once the first step has been reported.
            installer.runInstallWithProgress(core, [&](double f) {
                // The first value reported is 0, so the check for f > 0 lets the installation get
                // going before it is cancelled.
                if (f > 0) token->cancel();
            }, token);
            ADD_FAILURE() << "installed";
        } catch (const VZError& e) {
            EXPECT_EQ(e.code(), VZError::Code::operationCancelled);
        }
        EXPECT_FALSE(stored("cancelled").installed);
        EXPECT_TRUE(fs::exists(stored("cancelled").diskURL()));

        // Cancelled before the start: nothing runs.
        std::vector<double> seen;
        // The token stays cancelled after the first run. Here the result is a CancellationError
        // and not the VZError of a running installation, and not even the initial 0 is reported.
        EXPECT_THROW(installer.runInstallWithProgress(core, [&](double f) { seen.push_back(f); }, token),
                     CancellationError);
        EXPECT_TRUE(seen.empty());
    }
}

// runInstallWithProgress starts the machine itself, so it needs one that is stopped. The refusal
// must leave the installed flag unset.
TEST_F(InstallerTest, ARunningMachineCannotBeInstalledInto) {
    auto restore = image({"--os-version", "14.0"});
    VMInstaller installer(restore, configuration("busy"));
    auto core = installer.createVMForInstallation(nullptr);
    core->start(false);
    EXPECT_THROW(installer.runInstallWithProgress(core, nullptr), VZError);
    EXPECT_FALSE(stored("busy").installed);
    core->stop();
}

}  // namespace
}  // namespace tesk
