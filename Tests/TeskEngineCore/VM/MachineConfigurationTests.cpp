// Building a machine's platform configuration and a new bundle directory.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Virtualization/VZMachineIdentity.hpp"
#include "RuntimeTestSupport.hpp"
#include "Support/CapturedLog.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Communicator/Communicator.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineCore/VM/VirtualMachineConfiguration.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using namespace runtimetest;
using platform::VZBridgedNetworkDeviceAttachment;
using platform::VZDiskImageStorageDeviceAttachment;
using platform::VZError;
using platform::VZFileHandleSerialPortAttachment;
using platform::VZNATNetworkDeviceAttachment;

// Turns an installed bundle's settings and identity into a platform machine configuration and
// checks the result device by device. SetUp creates the bundle and loads its identity from
// metadata.json; a test then changes those two members or the simulated host's settings and calls
// build(), which passes both to createVMConfig with newly created channels. Because build() reads
// the members afresh, one test can build several times with different values. The last tests call
// createVMDataDir directly and look at the files it leaves behind, also when a write fails.
class MachineConfigurationTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // The bundle has to exist before the next line, which reads the metadata.json inside it.
        configuration = makeInstalledBundle("config-vm");
        identity = ImageMetadata::read(configuration.vmDataDirURL / "metadata.json");
    }
    VMRuntimeConfiguration configuration{"placeholder"};
    ImageMetadata identity;

    // Uses the members as they stand at the call, so tests edit configuration or identity first.
    // Errors from createVMConfig pass straight through to the caller, which the EXPECT_THROW
    // checks rely on.
    platform::VZVirtualMachineConfiguration build(size_t channels = 1) {
        std::vector<std::shared_ptr<Communicator>> communicators;
        for (size_t i = 0; i < channels; ++i) communicators.push_back(Communicator::create(CommunicatorType::daemon));
        // Stored before the configuration is built, so a test can compare the ports with the very
        // channels that were passed in.
        kept = communicators;
        return VirtualMachineConfiguration::createVMConfig(configuration, identity, communicators);
    }
    // Owns the channels of the latest build() after it returns; the next build() replaces them.
    std::vector<std::shared_ptr<Communicator>> kept;
};

// Keeps the device order, which the attached disk test depends on. Each storage device has to be
// backed by a disk image, because the cast result is used directly.
std::vector<fs::path> diskPaths(const platform::VZVirtualMachineConfiguration& config) {
    std::vector<fs::path> out;
    for (const auto& device : config.storageDevices) {
        out.push_back(std::dynamic_pointer_cast<const VZDiskImageStorageDeviceAttachment>(device.attachment)->url());
    }
    return out;
}

TEST_F(MachineConfigurationTest, BuildsTheWholeMachine) {
    configuration.cpu = 3;
    // 3072 MiB in bytes: 3072 * 1048576 = 3221225472. The ull suffix makes the shift 64 bits wide;
    // the value would not fit a 32-bit signed int.
    configuration.memorySize = 3072ull << 20;
    configuration.displayWidth = 1280;
    configuration.displayHeight = 800;
    configuration.displayDPI = 144;
    auto config = build();
    EXPECT_EQ(config.CPUCount, 3);
    EXPECT_EQ(config.memorySize, 3072ull << 20);
    EXPECT_TRUE(config.bootLoader);
    ASSERT_TRUE(config.platform);
    // The model and the identifier are compared as serialized bytes, the form in which the
    // metadata holds them.
    EXPECT_EQ(config.platform->hardwareModel->dataRepresentation(), identity.hardwareModel);
    EXPECT_EQ(config.platform->machineIdentifier->dataRepresentation(), identity.machineIdentifier);
    EXPECT_EQ(config.platform->auxiliaryStorage->url(), configuration.diskAuxURL());
    EXPECT_EQ(diskPaths(config), std::vector<fs::path>{configuration.diskURL()});
    EXPECT_EQ(config.entropyDevices.size(), 1u);
    EXPECT_EQ(config.keyboards.size(), 1u);
    EXPECT_EQ(config.pointingDevices.size(), 1u);
    // ASSERT rather than EXPECT, since the following lines index into the vectors and must not run
    // on empty ones.
    ASSERT_EQ(config.graphicsDevices.size(), 1u);
    ASSERT_EQ(config.graphicsDevices[0].displays.size(), 1u);
    EXPECT_EQ(config.graphicsDevices[0].displays[0].widthInPixels, 1280);
    EXPECT_EQ(config.graphicsDevices[0].displays[0].heightInPixels, 800);
    EXPECT_EQ(config.graphicsDevices[0].displays[0].pixelsPerInch, 144);
    ASSERT_EQ(config.networkDevices.size(), 1u);
    EXPECT_EQ(config.networkDevices[0].MACAddress, configuration.macAddress);
    // The test names no network interface, and the device then gets the NAT attachment.
    EXPECT_TRUE(std::dynamic_pointer_cast<const VZNATNetworkDeviceAttachment>(config.networkDevices[0].attachment));
}

TEST_F(MachineConfigurationTest, BridgesOnlyToAnInterfaceTheHostOffers) {
    setSettings({{"bridgedInterfaces", {{{"identifier", "en1"}, {"localizedDisplayName", "Wi-Fi"}},
                                        {{"identifier", "en0"}, {"localizedDisplayName", "Ethernet"}}}}});
    // en0 is the second entry offered, so code that simply took the first interface would return
    // en1 and fail here.
    configuration.netInterface = "en0";
    auto config = build();
    auto bridged = std::dynamic_pointer_cast<const VZBridgedNetworkDeviceAttachment>(config.networkDevices[0].attachment);
    ASSERT_TRUE(bridged);
    EXPECT_EQ(bridged->interface().identifier(), "en0");
    EXPECT_EQ(bridged->interface().localizedDisplayName(), "Ethernet");
    EXPECT_EQ(config.networkDevices[0].MACAddress, configuration.macAddress);

    // The match is exact: EN0 differs from en0 only in case, en2 is not in the list, and an empty
    // name is refused too instead of falling back to NAT.
    for (const std::string name : {"EN0", "en2", ""}) {
        SCOPED_TRACE(name);
        configuration.netInterface = name;
        EXPECT_THROW(build(), NetworkDeviceError);
    }
}

TEST_F(MachineConfigurationTest, ErrorTable) {
    struct Case {
        const char* what;
        std::function<void(VMRuntimeConfiguration&, ImageMetadata&)> change;
        std::function<void()> expectThrow;
    };
    // Checks the exact text of the error, whatever its type, as long as it derives from
    // std::exception. A call that throws nothing is recorded as a failure.
    auto expectMessage = [](const std::function<void()>& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    const auto original = configuration;
    const auto originalIdentity = identity;
    // Restores only the two members. Files on disk and the host settings stay changed, so steps
    // that touch those have to undo them on their own.
    auto reset = [&] {
        configuration = original;
        identity = originalIdentity;
    };

    // Hardware model and machine identifier the platform cannot read.
    for (auto bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}}) {
        reset();
        // Tried once with no bytes and once with three bytes that are not a readable model.
        identity.hardwareModel = bad;
        EXPECT_THROW(build(), VirtualMachineError);
        // EXPECT_THROW swallows the exception, so a second build is needed to look at its kind.
        try {
            build();
        } catch (const VirtualMachineError& e) {
            EXPECT_EQ(e.kind(), VirtualMachineError::Kind::missingData);
        }
        // Puts the good hardware model back, so that the identifier alone can cause the next
        // error.
        reset();
        identity.machineIdentifier = bad;
        EXPECT_THROW(build(), VirtualMachineError);
    }

    reset();
    configuration.attachedDisks = {"/Volumes/x/data.aimg"};
    expectMessage([&] { build(); }, "Disk image file does not exist: /Volumes/x/data.aimg");
    // The space must appear in the message as it is, neither escaped nor quoted.
    configuration.attachedDisks = {configuration.vmDataDirURL / "with space.aimg"};
    expectMessage([&] { build(); },
                  "Disk image file does not exist: " + (configuration.vmDataDirURL / "with space.aimg").string());

    reset();
    // A missing main disk is reported by the platform as VZError, unlike a missing attached disk,
    // which gets the message checked above.
    fs::remove(configuration.diskURL());
    EXPECT_THROW(build(), VZError);
    // reset() does not bring the file back, and without it the later cases would fail for the
    // wrong reason.
    VMUtil::createVMDisk(configuration.diskURL(), 1);

    // What only the platform's validation refuses.
    setSettings({{"limits", {{"maximumCPUCount", 2}}}});
    reset();
    // Three CPUs against the limit of two that was just set.
    configuration.cpu = 3;
    EXPECT_THROW(build(), VZError);
    // Lifts the CPU limit again, so the remaining cases fail only through their own change.
    setSettings(json::object());
    reset();
    // 4294967297 bytes, one more than 4 GiB, and therefore not a whole number of MiB either.
    configuration.memorySize = (4096ull << 20) + 1;
    EXPECT_THROW(build(), VZError);
    reset();
    identity.hardwareModel = platform::VZMacHardwareModel(3).dataRepresentation();  // newer than the host
    EXPECT_THROW(build(), VZError);
    reset();
    configuration.displayWidth = 0;
    EXPECT_THROW(build(), VZError);
    reset();
    // With everything restored the build succeeds, which shows that the errors above came from the
    // single value changed each time.
    EXPECT_NO_THROW(build());
}

TEST_F(MachineConfigurationTest, AttachedDisksFollowTheMainDiskInOrder) {
    // The names sort in the opposite order to the list, so sorting the disks anywhere on the way
    // would break the comparison below.
    auto a = configuration.vmDataDirURL / "b data.aimg";
    auto b = configuration.vmDataDirURL / "a.aimg";
    VMUtil::createVMDisk(a, 1);
    VMUtil::createVMDisk(b, 1);
    configuration.attachedDisks = {a, b};
    // Capturing starts after the disks are created, just before the build whose log lines are
    // counted.
    test::ScopedCapturedLog log;
    auto config = build();
    EXPECT_EQ(diskPaths(config), (std::vector<fs::path>{configuration.diskURL(), a, b}));
    auto infos = log.handler->messages(LogLevel::info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Attaching disk: " + a.string()), 1);
}

TEST_F(MachineConfigurationTest, MountsAreTaggedByPositionAndMissingOnesAreSkipped) {
    test::TempDir dirs;
    fs::create_directories(dirs / "one");
    fs::create_directories(dirs / "three");
    // Only "one" and "three" exist on disk; "two" is the missing directory in the middle.
    configuration.mounts = {Mount((dirs / "one").string(), "/Volumes/one", "mine"),
                            Mount((dirs / "two").string(), "/Volumes/two"),
                            Mount((dirs / "three").string(), "/Volumes/three")};
    test::ScopedCapturedLog log;
    auto config = build();
    ASSERT_EQ(config.directorySharingDevices.size(), 2u);
    // The first mount was given "mine" as its third argument, yet its device is tagged by
    // position.
    EXPECT_EQ(config.directorySharingDevices[0].tag, "shared_tag0");
    EXPECT_EQ(config.directorySharingDevices[0].share->directory.url, dirs / "one");
    EXPECT_FALSE(config.directorySharingDevices[0].share->directory.readOnly);
    // The number is the index in the mount list, not in the device list: the skipped mount at
    // index 1 leaves a gap, and the third mount keeps 2.
    EXPECT_EQ(config.directorySharingDevices[1].tag, "shared_tag2");
    EXPECT_EQ(log.handler->messages(LogLevel::error),
              std::vector<std::string>{"Directory " + (dirs / "two").string() + " does not exist on the system"});
    // taggedMounts() does not look at the disk, so the missing directory keeps its entry and its
    // number here.
    auto tagged = VirtualMachineConfiguration::taggedMounts(configuration.mounts);
    ASSERT_EQ(tagged.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(tagged[i].tag, "shared_tag" + std::to_string(i));
}

TEST_F(MachineConfigurationTest, AMountOfARegularFileIsLeftToTheValidation) {
    test::TempDir dirs;
    test::writeFile(dirs / "file", "x");
    // The path exists, so the mount is not skipped with a log line as a missing directory is; the
    // build fails instead.
    configuration.mounts = {Mount((dirs / "file").string(), "/Volumes/file")};
    EXPECT_THROW(build(), VZError);
}

TEST_F(MachineConfigurationTest, ChannelIsConsolePortOfTheSamePosition) {
    auto config = build(2);
    ASSERT_EQ(config.serialPorts.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        auto handles = std::dynamic_pointer_cast<const VZFileHandleSerialPortAttachment>(config.serialPorts[i].attachment);
        ASSERT_TRUE(handles);
        // The directions cross over: the machine reads what the channel sends through its out pipe
        // and writes into the channel's in pipe.
        EXPECT_EQ(handles->fileHandleForReading(), kept[i]->pipeOutHandleForReading());
        EXPECT_EQ(handles->fileHandleForWriting(), kept[i]->pipeInHandleForWriting());
    }
}

TEST_F(MachineConfigurationTest, AuxiliaryStorageIsCreatedOnceThenOpened) {
    // Without the file the next build has to create it.
    fs::remove(configuration.diskAuxURL());
    build();
    ASSERT_TRUE(fs::is_regular_file(configuration.diskAuxURL()));
    const auto created = test::readFile(configuration.diskAuxURL());
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
    // file starts with this header.
    EXPECT_EQ(created.rfind("TESK-AUXILIARY-STORAGE 1\n2\n", 0), 0u);
    // An existing file is used as it is, whatever it holds.
    test::writeFile(configuration.diskAuxURL(), "kept as it is");
    build();
    EXPECT_EQ(test::readFile(configuration.diskAuxURL()), "kept as it is");

    fs::remove(configuration.diskAuxURL());
    // The file was removed again, so the build takes the creating path, where the injected fault
    // strikes.
    setSettings({{"faults", {{"auxiliaryStorage", {{"error", "no room for the auxiliary storage"}}}}}});
    EXPECT_THROW(build(), VZError);
}

TEST_F(MachineConfigurationTest, CreateVMDataDirWritesTheIdentityAndKeepsAConfiguration) {
    VMRuntimeConfiguration fresh("fresh-vm");
    VirtualMachineConfiguration::createVMDataDir(fresh, identity);
    EXPECT_EQ(test::readFile(fresh.configURL()), "");
    EXPECT_EQ(ImageMetadata::read(fresh.vmDataDirURL / "metadata.json"), identity);

    // Again on the existing bundle: the identity is replaced, a filled
    // configuration is left alone.
    test::writeFile(fresh.configURL(), "{\"kept\":true}");
    // Same hardware model with a new machine identifier, so the comparison at the end can tell the
    // two identities apart only by the identifier.
    ImageMetadata other(identity.hardwareModel, ImageMetadata::newMachineIdentifier());
    VirtualMachineConfiguration::createVMDataDir(fresh, other);
    EXPECT_EQ(test::readFile(fresh.configURL()), "{\"kept\":true}");
    EXPECT_EQ(ImageMetadata::read(fresh.vmDataDirURL / "metadata.json"), other);
}

TEST_F(MachineConfigurationTest, CreateVMDataDirRaisesWriteFailures) {
    test::TempDir dir;
    test::writeFile(dir / "file", "");
    // The parent of this bundle is a regular file, so its directory cannot be created.
    VMRuntimeConfiguration underFile("x", dir / "file" / "x");
    EXPECT_THROW(VirtualMachineConfiguration::createVMDataDir(underFile, identity), std::exception);

    // A directory that cannot take files: nothing half-written is claimed.
    if (::geteuid() != 0) {
        // Skipped for root, for whom the mode bits below would not block writing.
        VMRuntimeConfiguration locked("locked", dir / "locked");
        fs::create_directories(locked.vmDataDirURL);
        ::chmod(locked.vmDataDirURL.c_str(), 0500);
        EXPECT_THROW(VirtualMachineConfiguration::createVMDataDir(locked, identity), std::exception);
        ::chmod(locked.vmDataDirURL.c_str(), 0700);
    }
    // metadata.json in the way as a directory: the write fails, and no
    // config.json is created before the identity exists.
    VMRuntimeConfiguration blocked("blocked", dir / "blocked");
    // The inner directory makes metadata.json a non-empty directory, which a simple remove or
    // replace cannot clear away.
    fs::create_directories(blocked.vmDataDirURL / "metadata.json" / "x");
    EXPECT_THROW(VirtualMachineConfiguration::createVMDataDir(blocked, identity), std::exception);
    // Checks the order of the writes: the identity comes first, so its failure must leave no
    // configuration file.
    EXPECT_FALSE(fs::exists(blocked.configURL()));
}

}  // namespace
}  // namespace tesk
