#pragma once

// A machine's records turned into one validated configuration of the
// virtualization platform, and a new machine's bundle directory.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Virtualization/VZMACAddress.hpp"
#include "Platform/Virtualization/VZVirtualMachineConfiguration.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/Mount.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

class Communicator;

class VirtualMachineConfigurationError : public TeskEngineError {
public:
    enum class Kind { missingAttachedDisk };
    static VirtualMachineConfigurationError missingAttachedDisk(std::string path) {
        return VirtualMachineConfigurationError(Kind::missingAttachedDisk, std::move(path));
    }
    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    std::string errorMessage() const override { return "Disk image file does not exist: " + path_; }
    std::string description() const { return errorMessage(); }
    bool operator==(const VirtualMachineConfigurationError&) const = default;

private:
    VirtualMachineConfigurationError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
    Kind kind_;
    std::string path_;
};

// Plain: no message of its own.
class NetworkDeviceError : public PlainError {
public:
    enum class Kind { notFound };
    explicit NetworkDeviceError(Kind kind = Kind::notFound) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string description() const override { return "NetworkDeviceError.notFound"; }
    bool operator==(const NetworkDeviceError&) const { return true; }

private:
    Kind kind_;
};

struct VMNetworkDevice {
    platform::VZMACAddress macAddress;
    std::optional<std::string> netInterface;  // absent: NAT

    VMNetworkDevice(platform::VZMACAddress macAddress, std::optional<std::string> netInterface = std::nullopt)
        : macAddress(macAddress), netInterface(std::move(netInterface)) {}

    // NAT without netInterface; otherwise bridged to the host interface whose
    // identifier is exactly netInterface (NetworkDeviceError when none is).
    platform::VZVirtioNetworkDeviceConfiguration createVMNetworkDevice() const;

private:
    platform::VZVirtioNetworkDeviceConfiguration createBridgeNetworkDevice() const;
};

class VirtualMachineConfiguration {
public:
    // The bundle directory (with parents), then metadata.json (replaced
    // through a temporary file), then an empty config.json unless one exists.
    // Raises the file system's error of any step.
    static void createVMDataDir(const VMRuntimeConfiguration& runtimeConfiguration,
                                const ImageMetadata& imageMetadata);

    // VirtualMachineError::missingData for identity data the platform
    // rejects; the platform's error when new auxiliary storage fails.
    static platform::VZMacPlatformConfiguration createMacPlatform(const ImageMetadata& imageMetadata,
                                                                 const VMRuntimeConfiguration& runtimeConfiguration);

    // Channel i becomes console port i, each with its dispatcher. Raises the
    // platform's errors, NetworkDeviceError and
    // VirtualMachineConfigurationError.
    static platform::VZVirtualMachineConfiguration createVMConfig(
        const VMRuntimeConfiguration& runtimeConfiguration, const ImageMetadata& imageMetadata,
        const std::vector<std::shared_ptr<Communicator>>& communicators);

    // The mounts as the guest learns them: each tagged "shared_tag<i>" by
    // position, whatever tag it had.
    static std::vector<Mount> taggedMounts(const std::vector<Mount>& mounts);

private:
    static std::optional<platform::VZVirtioFileSystemDeviceConfiguration> createSingleDirectoryShareDeviceConfiguration(
        const Mount& mount);
};

}  // namespace tesk
