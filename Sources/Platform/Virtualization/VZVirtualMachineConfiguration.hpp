#pragma once

// Configuration objects of a macOS virtual machine on the virtualization
// platform. They are plain, inspectable values; nothing is checked until
// validate(), except that a disk attachment needs its file when it is made.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Virtualization/VZError.hpp"
#include "Platform/Virtualization/VZMACAddress.hpp"
#include "Platform/Virtualization/VZMachineIdentity.hpp"

namespace tesk::platform {

// ---- Storage

class VZStorageDeviceAttachment {
public:
    virtual ~VZStorageDeviceAttachment() = default;
};

class VZDiskImageStorageDeviceAttachment final : public VZStorageDeviceAttachment {
public:
    // Throws VZError (invalidDiskImage) when the file is missing, is not a
    // regular file or cannot be opened for the requested access.
    VZDiskImageStorageDeviceAttachment(std::filesystem::path url, bool readOnly);

    const std::filesystem::path& url() const { return url_; }
    bool isReadOnly() const { return readOnly_; }

private:
    std::filesystem::path url_;
    bool readOnly_;
};

struct VZVirtioBlockDeviceConfiguration {
    explicit VZVirtioBlockDeviceConfiguration(std::shared_ptr<const VZStorageDeviceAttachment> attachment)
        : attachment(std::move(attachment)) {}
    std::shared_ptr<const VZStorageDeviceAttachment> attachment;
};

// ---- Network

class VZBridgedNetworkInterface {
public:
    VZBridgedNetworkInterface(std::string identifier, std::string localizedDisplayName)
        : identifier_(std::move(identifier)), localizedDisplayName_(std::move(localizedDisplayName)) {}

    // The host's interfaces that a machine can bridge to, in the platform's
    // order (from the settings' "bridgedInterfaces").
    static std::vector<VZBridgedNetworkInterface> networkInterfaces();

    const std::string& identifier() const { return identifier_; }
    const std::string& localizedDisplayName() const { return localizedDisplayName_; }

private:
    std::string identifier_;
    std::string localizedDisplayName_;
};

class VZNetworkDeviceAttachment {
public:
    virtual ~VZNetworkDeviceAttachment() = default;
};

class VZNATNetworkDeviceAttachment final : public VZNetworkDeviceAttachment {};

class VZBridgedNetworkDeviceAttachment final : public VZNetworkDeviceAttachment {
public:
    explicit VZBridgedNetworkDeviceAttachment(VZBridgedNetworkInterface interface) : interface_(std::move(interface)) {}
    const VZBridgedNetworkInterface& interface() const { return interface_; }

private:
    VZBridgedNetworkInterface interface_;
};

struct VZVirtioNetworkDeviceConfiguration {
    VZMACAddress MACAddress = VZMACAddress::randomLocallyAdministeredAddress();
    std::shared_ptr<const VZNetworkDeviceAttachment> attachment;
};

// ---- Console ports

class VZSerialPortAttachment {
public:
    virtual ~VZSerialPortAttachment() = default;
};

// A console port joined to two open file descriptors: the machine reads what
// the host writes from the first and writes what the guest sends into the
// second. The descriptors are borrowed: their owner keeps them open for as
// long as a machine built with this attachment may run.
class VZFileHandleSerialPortAttachment final : public VZSerialPortAttachment {
public:
    VZFileHandleSerialPortAttachment(int fileHandleForReading, int fileHandleForWriting)
        : reading_(fileHandleForReading), writing_(fileHandleForWriting) {}
    int fileHandleForReading() const { return reading_; }
    int fileHandleForWriting() const { return writing_; }

private:
    int reading_;
    int writing_;
};

struct VZVirtioConsoleDeviceSerialPortConfiguration {
    std::shared_ptr<const VZSerialPortAttachment> attachment;
};

// ---- Display and input

struct VZMacGraphicsDisplayConfiguration {
    VZMacGraphicsDisplayConfiguration(int64_t widthInPixels, int64_t heightInPixels, int64_t pixelsPerInch)
        : widthInPixels(widthInPixels), heightInPixels(heightInPixels), pixelsPerInch(pixelsPerInch) {}
    int64_t widthInPixels;
    int64_t heightInPixels;
    int64_t pixelsPerInch;
};

struct VZMacGraphicsDeviceConfiguration {
    std::vector<VZMacGraphicsDisplayConfiguration> displays;
};

struct VZVirtioEntropyDeviceConfiguration {};
struct VZUSBKeyboardConfiguration {};
struct VZUSBScreenCoordinatePointingDeviceConfiguration {};

// ---- Shared directories

struct VZSharedDirectory {
    VZSharedDirectory(std::filesystem::path url, bool readOnly) : url(std::move(url)), readOnly(readOnly) {}
    std::filesystem::path url;
    bool readOnly;
};

struct VZSingleDirectoryShare {
    explicit VZSingleDirectoryShare(VZSharedDirectory directory) : directory(std::move(directory)) {}
    VZSharedDirectory directory;
};

struct VZVirtioFileSystemDeviceConfiguration {
    explicit VZVirtioFileSystemDeviceConfiguration(std::string tag) : tag(std::move(tag)) {}
    // Throws VZError (invalidConfiguration) unless the tag is 1 to 36 bytes
    // without NUL.
    static void validateTag(const std::string& tag);

    std::string tag;
    std::optional<VZSingleDirectoryShare> share;
};

// ---- Mac platform and boot loader

// The platform's non-volatile storage of a Mac machine (disk-aux.img).
class VZMacAuxiliaryStorage {
public:
    enum class InitializationOptions { none, allowOverwrite };

    // Refers to existing storage; nothing is checked here.
    explicit VZMacAuxiliaryStorage(std::filesystem::path contentsOfURL) : url_(std::move(contentsOfURL)) {}

    // Creates new storage for the hardware model. Throws VZError when the
    // file exists and overwriting is not allowed, when it cannot be written,
    // or when the "auxiliaryStorage" fault is set.
    static VZMacAuxiliaryStorage create(const std::filesystem::path& url, const VZMacHardwareModel& hardwareModel,
                                        InitializationOptions options);

    const std::filesystem::path& url() const { return url_; }

private:
    std::filesystem::path url_;
};

struct VZMacPlatformConfiguration {
    std::optional<VZMacHardwareModel> hardwareModel;
    std::optional<VZMacMachineIdentifier> machineIdentifier;
    std::optional<VZMacAuxiliaryStorage> auxiliaryStorage;
};

struct VZMacOSBootLoader {};

// ---- The whole machine

class VZVirtualMachineConfiguration {
public:
    std::optional<VZMacPlatformConfiguration> platform;
    std::optional<VZMacOSBootLoader> bootLoader;
    int64_t CPUCount = 1;
    uint64_t memorySize = 4ull << 20;  // bytes
    std::vector<VZVirtioBlockDeviceConfiguration> storageDevices;
    std::vector<VZVirtioEntropyDeviceConfiguration> entropyDevices;
    std::vector<VZVirtioNetworkDeviceConfiguration> networkDevices;
    std::vector<VZMacGraphicsDeviceConfiguration> graphicsDevices;
    std::vector<VZUSBKeyboardConfiguration> keyboards;
    std::vector<VZUSBScreenCoordinatePointingDeviceConfiguration> pointingDevices;
    std::vector<VZVirtioFileSystemDeviceConfiguration> directorySharingDevices;
    std::vector<VZVirtioConsoleDeviceSerialPortConfiguration> serialPorts;

    // Throws VZError (invalidConfiguration) naming the first problem: no
    // platform or boot loader; CPU count or memory size outside the limits;
    // memory not a whole number of MiB; a hardware model this host does not
    // support, or no machine identifier; missing auxiliary storage; a disk
    // file that is gone; a bridged interface the host does not offer;
    // display sizes that are not positive; invalid or repeated directory
    // tags, or a shared directory that is not a directory; a console port
    // whose descriptors are not open; the "validate" fault.
    void validate() const;

    static int64_t minimumAllowedCPUCount();
    static int64_t maximumAllowedCPUCount();
    static uint64_t minimumAllowedMemorySize();
    static uint64_t maximumAllowedMemorySize();
};

}  // namespace tesk::platform
