// What validate() refuses in a configuration built by hand.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZVirtualMachineConfiguration.hpp"
#include "Support/TestSupport.hpp"

namespace tesk::platform {
namespace {

// Builds a small configuration that validate() accepts, so that each test can spoil one thing and
// know what the refusal is about.
class ConfigurationValidationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file must exist before the attachment is made, as its constructor throws without
        // one. An empty file is enough.
        test::writeFile(dir / "disk.img", "");
        VZMacHardwareModel model(2);
        VZMacPlatformConfiguration platform;
        platform.hardwareModel = model;
        platform.machineIdentifier = VZMacMachineIdentifier();
        // Creating with no options works because the temporary directory is new; a file already
        // there would make it throw.
        platform.auxiliaryStorage = VZMacAuxiliaryStorage::create(dir / "disk-aux.img", model,
                                                                  VZMacAuxiliaryStorage::InitializationOptions::none);
        config.platform = platform;
        config.bootLoader = VZMacOSBootLoader{};
        config.CPUCount = 1;
        config.memorySize = 512ull << 20;
        config.storageDevices.emplace_back(std::make_shared<VZDiskImageStorageDeviceAttachment>(dir / "disk.img", false));
        config.graphicsDevices.push_back({{VZMacGraphicsDisplayConfiguration(1024, 768, 72)}});
    }
    // The override is shared by the whole process, so one left behind would change what later
    // tests see.
    void TearDown() override { VZSettings::setOverride(std::nullopt); }

    // Expects validate() to throw with the right code and a message containing the fragment. The
    // fragment matters: the code is the same for each problem, so without it a refusal for some
    // other reason would pass unnoticed.
    void expectRefused(const std::string& why, const std::string& fragment) {
        SCOPED_TRACE(why);
        try {
            config.validate();
            ADD_FAILURE() << "accepted";
        } catch (const VZError& e) {
            EXPECT_EQ(e.code(), VZError::Code::invalidConfiguration);
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }

    test::TempDir dir;
    VZVirtualMachineConfiguration config;
};

TEST_F(ConfigurationValidationTest, RefusesEachProblem) {
    EXPECT_NO_THROW(config.validate());
    // Assigned back before a new problem is tried, so that faults do not pile up. It restores the
    // settings but not the files on disk, which have to be put back by hand.
    const auto good = config;

    // 512 MiB plus 4096 bytes is well above the minimum, so the rule on whole MiB is the one that
    // fails.
    config.memorySize += 4096;
    expectRefused("memory not whole MiB", "multiple of 1 MiB");
    config = good;
    // 64 MiB is a whole number of MiB, which leaves the lower limit as the reason.
    config.memorySize = 64ull << 20;
    expectRefused("memory below the minimum", "below the minimum");
    config = good;
    config.CPUCount = VZVirtualMachineConfiguration::maximumAllowedCPUCount() + 1;
    expectRefused("too many CPUs", "exceeds the maximum");
    config = good;
    config.platform->hardwareModel = VZMacHardwareModel(7);
    expectRefused("unsupported model", "hardware model");
    config = good;
    config.bootLoader.reset();
    expectRefused("no boot loader", "boot loader");
    config = good;
    std::filesystem::remove(dir / "disk-aux.img");
    expectRefused("no auxiliary storage file", "auxiliary storage");
    config = good;
    // Puts the file back, or the disk check that follows could be refused for the auxiliary
    // storage instead.
    test::writeFile(dir / "disk-aux.img", "");

    // The attachment was made while the file existed. The refusal shows that validate() looks at
    // the disk again and does not rely on the earlier check.
    std::filesystem::remove(dir / "disk.img");
    expectRefused("disk gone since the attachment was made", "disk image");
    test::writeFile(dir / "disk.img", "");

    config = good;
    VZVirtioFileSystemDeviceConfiguration share("shared_tag0");
    share.share = VZSingleDirectoryShare(VZSharedDirectory(dir.path(), false));
    config.directorySharingDevices = {share, share};
    expectRefused("repeated tag", "used twice");
    config.directorySharingDevices = {VZVirtioFileSystemDeviceConfiguration(std::string(37, 't'))};
    // The new device starts without this share; setting it leaves the 37-character tag as the one
    // thing wrong.
    config.directorySharingDevices[0].share = share.share;
    expectRefused("tag too long", "tag");
    config.directorySharingDevices = {share};
    config.directorySharingDevices[0].share = VZSingleDirectoryShare(VZSharedDirectory(dir / "disk.img", false));
    expectRefused("shared file", "not a directory");

    config = good;
    VZVirtioNetworkDeviceConfiguration bridged;
    // An attachment can be made for an interface the host lacks; the name is checked against the
    // offered interfaces in validate().
    bridged.attachment = std::make_shared<VZBridgedNetworkDeviceAttachment>(VZBridgedNetworkInterface("en0", "Ethernet"));
    config.networkDevices = {bridged};
    expectRefused("interface the host does not offer", "en0");
    VZSettings offering;
    offering.bridgedInterfaces = {{"en0", "Ethernet"}};
    // The same configuration is accepted once the settings offer en0, so the refusal came from the
    // host's list and not from the attachment.
    VZSettings::setOverride(offering);
    EXPECT_NO_THROW(config.validate());

    config = good;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    config.serialPorts = {{std::make_shared<VZFileHandleSerialPortAttachment>(fds[0], fds[1])}};
    EXPECT_NO_THROW(config.validate());
    ::close(fds[0]);
    ::close(fds[1]);
    // The attachment still holds the two numbers, but they no longer name open descriptors, so
    // validate() must test them at the time of the call.
    expectRefused("closed console descriptors", "console port");
}

// The constructors refuse a missing path and a directory. SetUp has already created the auxiliary
// storage, which is why a second creation throws unless overwriting is allowed.
TEST_F(ConfigurationValidationTest, DiskAttachmentsNeedTheirFile) {
    EXPECT_THROW(VZDiskImageStorageDeviceAttachment(dir / "none.img", false), VZError);
    EXPECT_THROW(VZDiskImageStorageDeviceAttachment(dir.path(), false), VZError);
    EXPECT_NO_THROW(VZDiskImageStorageDeviceAttachment(dir / "disk.img", true));
    // Creating over existing storage needs the overwrite option.
    EXPECT_THROW(VZMacAuxiliaryStorage::create(dir / "disk-aux.img", VZMacHardwareModel(2),
                                               VZMacAuxiliaryStorage::InitializationOptions::none),
                 VZError);
    EXPECT_NO_THROW(VZMacAuxiliaryStorage::create(dir / "disk-aux.img", VZMacHardwareModel(2),
                                                  VZMacAuxiliaryStorage::InitializationOptions::allowOverwrite));
}

}  // namespace
}  // namespace tesk::platform
