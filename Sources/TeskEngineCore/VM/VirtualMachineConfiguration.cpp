/*
 * Turns a stored runtime configuration and image metadata into the virtual machine configuration
 * that is started, and prepares a bundle directory for a new machine. createVMConfig drives the
 * rest: it builds the network device, disks and platform, then tags the mounts and passes the same
 * tagged list to the shared directories and the serial port dispatchers. A missing attached disk,
 * network interface or identity stops the build with an exception, while a missing shared
 * directory is only logged and skipped. The finished configuration is validated before it is
 * returned.
 */
#include "TeskEngineCore/VM/VirtualMachineConfiguration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "Platform/Virtualization/VZMachineIdentity.hpp"
#include "TeskEngineCore/Communicator/Communicator.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/VM/SerialPortConfigurator.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"

namespace tesk {

using namespace platform;

namespace {

// The core logger as it is when the line is logged (none: nothing logged).
std::shared_ptr<Logger> namespaceLogger() { return TeskEngineCoreLogger::shared().logger(); }

}  // namespace

// ---- VMNetworkDevice

VZVirtioNetworkDeviceConfiguration VMNetworkDevice::createVMNetworkDevice() const {
    // A named interface selects bridging; otherwise the machine gets NAT. Both ways use the stored
    // MAC address.
    if (netInterface) return createBridgeNetworkDevice();
    VZVirtioNetworkDeviceConfiguration device;
    device.MACAddress = macAddress;
    device.attachment = std::make_shared<VZNATNetworkDeviceAttachment>();
    return device;
}

VZVirtioNetworkDeviceConfiguration VMNetworkDevice::createBridgeNetworkDevice() const {
    for (const auto& interface : VZBridgedNetworkInterface::networkInterfaces()) {
        // Needs netInterface to be set, as it is dereferenced without a test;
        // createVMNetworkDevice calls this only when it is. The match is exact and case-sensitive.
        if (interface.identifier() != *netInterface) continue;
        VZVirtioNetworkDeviceConfiguration device;
        device.MACAddress = macAddress;
        device.attachment = std::make_shared<VZBridgedNetworkDeviceAttachment>(interface);
        return device;
    }
    // Raised rather than falling back to NAT, so a machine set to bridge does not come up on
    // another network.
    throw NetworkDeviceError(NetworkDeviceError::Kind::notFound);
}

// ---- VirtualMachineConfiguration

void VirtualMachineConfiguration::createVMDataDir(const VMRuntimeConfiguration& runtimeConfiguration,
                                                  const ImageMetadata& imageMetadata) {
    const auto& dir = runtimeConfiguration.vmDataDirURL;
    std::filesystem::create_directories(dir);  // raises the file system's error
    // The identity first, so that a bundle never has a configuration
    // without one; a failed write raises.
    imageMetadata.save(dir / VMBundle::metadataFileName);
    // An existing configuration is kept: its UID and settings may matter to
    // whoever calls this on an existing bundle.
    const auto config = dir / VMBundle::configFileName;
    // Creates an empty placeholder; the settings themselves are not written here. O_EXCL decides
    // between creating and keeping in one step, so an existing file is neither opened nor
    // truncated, and EEXIST counts as success.
    int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        throwErrno("cannot create " + config.string(), config);
    }
}

VZMacPlatformConfiguration VirtualMachineConfiguration::createMacPlatform(
    const ImageMetadata& imageMetadata, const VMRuntimeConfiguration& runtimeConfiguration) {
    auto hardwareModel = VZMacHardwareModel::fromDataRepresentation(imageMetadata.hardwareModel);
    auto machineIdentifier = VZMacMachineIdentifier::fromDataRepresentation(imageMetadata.machineIdentifier);
    // Both values must decode, since each is dereferenced below and the auxiliary storage is
    // created for the hardware model.
    if (!hardwareModel || !machineIdentifier) throw VirtualMachineError(VirtualMachineError::Kind::missingData);

    VZMacPlatformConfiguration platform;
    platform.hardwareModel = *hardwareModel;
    platform.machineIdentifier = *machineIdentifier;
    const auto auxURL = runtimeConfiguration.vmDataDirURL / VMBundle::diskAuxFileName;
    std::error_code ec;
    // Existing storage is opened as it is, because it holds the machine's boot state. Only when
    // the file is not found is a new one created, so building a configuration can write to the
    // bundle.
    if (std::filesystem::exists(auxURL, ec)) {
        platform.auxiliaryStorage = VZMacAuxiliaryStorage(auxURL);
    } else {
        platform.auxiliaryStorage = VZMacAuxiliaryStorage::create(
            auxURL, *hardwareModel, VZMacAuxiliaryStorage::InitializationOptions::allowOverwrite);
    }
    return platform;
}

// Gives each mount a tag from its position, replacing one it already had. Two mounts become
// shared_tag0 and shared_tag1, so tags are unique within a machine but change when the mounts are
// reordered.
std::vector<Mount> VirtualMachineConfiguration::taggedMounts(const std::vector<Mount>& mounts) {
    std::vector<Mount> tagged;
    for (size_t i = 0; i < mounts.size(); ++i) {
        tagged.emplace_back(mounts[i].src, mounts[i].dest, "shared_tag" + std::to_string(i));
    }
    return tagged;
}

std::optional<VZVirtioFileSystemDeviceConfiguration>
VirtualMachineConfiguration::createSingleDirectoryShareDeviceConfiguration(const Mount& mount) {
    std::error_code ec;
    // The error_code tells two cases apart: a path that is simply absent leaves it clear, while a
    // failed lookup, such as one without permission, sets it and gets its own message.
    if (!std::filesystem::exists(mount.src, ec)) {
        // A path that cannot be looked up (a directory on the way closed to
        // the machine's user) may well exist: say what failed.
        if (auto logger = namespaceLogger()) {
            logger->error("Directory " + mount.src +
                          (ec ? " cannot be reached by the machine user: " + errnoText(ec.value())
                              : std::string(" does not exist on the system")));
        }
        return std::nullopt;
    }
    VZVirtioFileSystemDeviceConfiguration device(mount.tag.value_or(""));
    // The false is the read-only flag, so the guest may write to the host directory.
    device.share = VZSingleDirectoryShare(VZSharedDirectory(mount.src, false));
    return device;
}

VZVirtualMachineConfiguration VirtualMachineConfiguration::createVMConfig(
    const VMRuntimeConfiguration& runtimeConfiguration, const ImageMetadata& imageMetadata,
    const std::vector<std::shared_ptr<Communicator>>& communicators) {
    VZMacOSBootLoader bootLoader;
    VZVirtioBlockDeviceConfiguration mainDisk(std::make_shared<VZDiskImageStorageDeviceAttachment>(
        runtimeConfiguration.vmDataDirURL / VMBundle::diskFileName, false));
    auto network = VMNetworkDevice(runtimeConfiguration.macAddress, runtimeConfiguration.netInterface).createVMNetworkDevice();
    VZVirtioEntropyDeviceConfiguration entropy;
    VZMacGraphicsDeviceConfiguration graphics;
    VZUSBKeyboardConfiguration keyboard;
    VZUSBScreenCoordinatePointingDeviceConfiguration pointing;

    // The main disk comes first and the attached disks follow in their stored order, so adding one
    // at the end does not move the others.
    std::vector<VZVirtioBlockDeviceConfiguration> storage{mainDisk};
    for (const auto& url : runtimeConfiguration.attachedDisks) {
        const std::string path = url.string();
        std::error_code ec;
        // Checked here so that the error names the missing disk. Unlike a shared directory, a disk
        // is not skipped.
        if (!std::filesystem::exists(url, ec)) throw VirtualMachineConfigurationError::missingAttachedDisk(path);
        if (auto logger = namespaceLogger()) logger->info("Attaching disk: " + path);
        storage.emplace_back(std::make_shared<VZDiskImageStorageDeviceAttachment>(url, false));
    }

    graphics.displays = {VZMacGraphicsDisplayConfiguration(runtimeConfiguration.displayWidth,
                                                           runtimeConfiguration.displayHeight,
                                                           runtimeConfiguration.displayDPI)};

    VZVirtualMachineConfiguration configuration;
    // Throws when the identity in the metadata is unusable, and may create the auxiliary storage
    // file on the way.
    configuration.platform = createMacPlatform(imageMetadata, runtimeConfiguration);
    configuration.bootLoader = bootLoader;
    configuration.CPUCount = runtimeConfiguration.cpu;
    configuration.memorySize = runtimeConfiguration.memorySize;
    configuration.storageDevices = storage;
    configuration.entropyDevices = {entropy};
    configuration.networkDevices = {network};
    configuration.graphicsDevices = {graphics};
    configuration.keyboards = {keyboard};
    configuration.pointingDevices = {pointing};

    // Tagged once for both uses below, so that devices and dispatchers agree on the tags.
    const auto tagged = taggedMounts(runtimeConfiguration.mounts);
    for (const auto& mount : tagged) {
        // A skipped mount leaves a gap and does not renumber the rest: if the second of three is
        // missing, the devices carry shared_tag0 and shared_tag2.
        if (auto device = createSingleDirectoryShareDeviceConfiguration(mount)) {
            configuration.directorySharingDevices.push_back(*device);
        }
    }

    configuration.serialPorts.clear();
    for (const auto& communicator : communicators) {
        // Each communicator gets its own serial port, in the order given. The dispatcher receives
        // the full tagged list, including mounts that were skipped above.
        auto dispatcher = SerialPortConfigurator::create(runtimeConfiguration, tagged, communicator);
        configuration.serialPorts.push_back(dispatcher->createSerialPortConfiguration());
    }

    // Has to come last, as it judges the configuration as filled in so far; CPU count and memory
    // size were copied above without a check.
    configuration.validate();
    return configuration;
}

}  // namespace tesk
