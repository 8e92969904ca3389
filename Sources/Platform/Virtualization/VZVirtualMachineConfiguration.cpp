/*
 * Checks virtual machine configurations against the host and does the file work behind their
 * storage objects. Disk attachments probe their image when constructed and auxiliary storage can
 * be created on disk, but both keep only a path, so validate() looks the files up again later.
 * Failures are thrown as VZError, either through invalid() or directly with the disk image code.
 * The current VZSettings supply the bridgeable interfaces and can inject faults into validation
 * and storage creation.
 */
#include "Platform/Virtualization/VZVirtualMachineConfiguration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <system_error>

#include "Platform/Posix/SystemCalls.hpp"
#include "Platform/Virtualization/VZLimits.hpp"
#include "Platform/Virtualization/VZSettings.hpp"

namespace tesk::platform {

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;
// Auxiliary storage starts with this line and the hardware model's revision.
constexpr const char* kAuxiliaryMagic = "TESK-AUXILIARY-STORAGE 1\n";
// 1 << 20 is 1048576 bytes, so the finished file is 1 MiB long whatever the length of its header.
constexpr uint64_t kAuxiliarySize = 1ull << 20;

// Being noreturn matters to validate(): code after a failed presence check is unreachable, so
// later lines may dereference what was checked.
[[noreturn]] void invalid(const std::string& why) { throw VZError(VZError::Code::invalidConfiguration, why); }

// Throws only when the operation has a fault that carries an error text. A fault without one is
// ignored here, and the caller picks the code under which the text is reported.
void applyFault(const char* operation, VZError::Code code) {
    auto fault = VZSettings::current().fault(operation);
    if (fault && fault->error) throw VZError(code, *fault->error);
}

}  // namespace

VZDiskImageStorageDeviceAttachment::VZDiskImageStorageDeviceAttachment(std::filesystem::path url, bool readOnly)
    : url_(std::move(url)), readOnly_(readOnly) {
    // The error_code overload makes a failed lookup return false, so the caller gets a VZError and
    // not a filesystem_error.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(url_, ec)) {
        throw VZError(VZError::Code::invalidDiskImage, "The disk image at " + url_.string() + " does not exist.");
    }
    // Opening is only a probe of the access rights and the descriptor is closed at once. A
    // writable attachment asks for O_RDWR, so an image that can only be read is refused here.
    int fd = ::open(url_.c_str(), (readOnly_ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        throw VZError(VZError::Code::invalidDiskImage,
                      "The disk image at " + url_.string() + " cannot be opened: " + errnoText());
    }
    ::close(fd);
}

std::vector<VZBridgedNetworkInterface> VZBridgedNetworkInterface::networkInterfaces() {
    std::vector<VZBridgedNetworkInterface> out;
    for (const auto& i : VZSettings::current().bridgedInterfaces) out.emplace_back(i.identifier, i.localizedDisplayName);
    return out;
}

void VZVirtioFileSystemDeviceConfiguration::validateTag(const std::string& tag) {
    // size() counts bytes, not characters: in UTF-8, 18 two-byte letters make 36 and pass, while
    // 19 make 38 and are rejected.
    if (tag.empty() || tag.size() > 36 || tag.find('\0') != std::string::npos) {
        invalid("The directory sharing tag \"" + tag + "\" is invalid.");
    }
}

VZMacAuxiliaryStorage VZMacAuxiliaryStorage::create(const std::filesystem::path& url,
                                                    const VZMacHardwareModel& hardwareModel,
                                                    InitializationOptions options) {
    applyFault("auxiliaryStorage", VZError::Code::invalidDiskImage);
    // O_EXCL makes the open itself fail if the path exists, leaving no gap between a check and the
    // creation. With allowOverwrite, O_TRUNC drops the old contents so none remain behind the new
    // header.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options == InitializationOptions::allowOverwrite ? O_TRUNC : O_EXCL);
    int fd = ::open(url.c_str(), flags, 0644);
    if (fd < 0) {
        throw VZError(VZError::Code::invalidDiskImage,
                      "Failed to create the auxiliary storage at " + url.string() + ": " + errnoText());
    }
    std::string header = std::string(kAuxiliaryMagic) + std::to_string(hardwareModel.revision()) + "\n";
    // The header goes in first, then ftruncate extends the file to its full size, with the added
    // bytes reading as zero. If the write falls short, the resize is skipped.
    bool ok = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size()) &&
              ::ftruncate(fd, static_cast<off_t>(kAuxiliarySize)) == 0;
    // Saved before close(), which may change errno.
    int err = errno;
    ::close(fd);
    if (!ok) {
        throw VZError(VZError::Code::invalidDiskImage,
                      "Failed to create the auxiliary storage at " + url.string() + ": " + errnoText(err));
    }
    return VZMacAuxiliaryStorage(url);
}

int64_t VZVirtualMachineConfiguration::minimumAllowedCPUCount() { return VZVirtualMachineLimits::minimumAllowedCPUCount(); }
int64_t VZVirtualMachineConfiguration::maximumAllowedCPUCount() { return VZVirtualMachineLimits::maximumAllowedCPUCount(); }
uint64_t VZVirtualMachineConfiguration::minimumAllowedMemorySize() {
    return VZVirtualMachineLimits::minimumAllowedMemorySize();
}
uint64_t VZVirtualMachineConfiguration::maximumAllowedMemorySize() {
    return VZVirtualMachineLimits::maximumAllowedMemorySize();
}

// Stops at the first problem and changes nothing in the configuration. The order matters:
// optionals and pointers are tested before the lines that dereference them.
void VZVirtualMachineConfiguration::validate() const {
    applyFault("validate", VZError::Code::invalidConfiguration);
    if (!platform) invalid("The configuration has no platform.");
    if (!bootLoader) invalid("The configuration has no boot loader.");

    // Both limits are inclusive, for the CPU count and for the memory size.
    if (CPUCount < minimumAllowedCPUCount()) {
        invalid("The number of CPUs is below the minimum allowed (" + std::to_string(minimumAllowedCPUCount()) + ").");
    }
    if (CPUCount > maximumAllowedCPUCount()) {
        invalid("The number of CPUs exceeds the maximum allowed (" + std::to_string(maximumAllowedCPUCount()) + ").");
    }
    if (memorySize < minimumAllowedMemorySize()) {
        invalid("The memory size is below the minimum allowed (" + std::to_string(minimumAllowedMemorySize()) +
                " bytes).");
    }
    if (memorySize > maximumAllowedMemorySize()) {
        invalid("The memory size exceeds the maximum allowed (" + std::to_string(maximumAllowedMemorySize()) +
                " bytes).");
    }
    // The default of 4 << 20 bytes leaves no remainder; one byte more leaves 1 and is rejected.
    if (memorySize % kMiB != 0) invalid("The memory size must be a multiple of 1 MiB.");

    if (!platform->hardwareModel) invalid("The platform has no hardware model.");
    if (!platform->hardwareModel->isSupported()) invalid("The hardware model is not supported on this host.");
    if (!platform->machineIdentifier) invalid("The platform has no machine identifier.");
    if (!platform->auxiliaryStorage) invalid("The platform has no auxiliary storage.");
    // Shared by the file checks below and never read: it selects the overloads that return false
    // on an error.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(platform->auxiliaryStorage->url(), ec)) {
        invalid("The auxiliary storage at " + platform->auxiliaryStorage->url().string() + " does not exist.");
    }

    if (storageDevices.empty()) invalid("The configuration has no storage device.");
    for (const auto& device : storageDevices) {
        // The cast yields null for an empty attachment and for one of another kind, so both are
        // rejected with the same message.
        auto disk = std::dynamic_pointer_cast<const VZDiskImageStorageDeviceAttachment>(device.attachment);
        if (!disk) invalid("A storage device has no attachment.");
        if (!std::filesystem::is_regular_file(disk->url(), ec)) {
            invalid("The disk image at " + disk->url().string() + " does not exist.");
        }
    }

    // A machine without network devices passes. Attachments that are not bridged need only be
    // present.
    for (const auto& device : networkDevices) {
        if (!device.attachment) invalid("A network device has no attachment.");
        if (auto bridged = std::dynamic_pointer_cast<const VZBridgedNetworkDeviceAttachment>(device.attachment)) {
            bool offered = false;
            for (const auto& i : VZBridgedNetworkInterface::networkInterfaces()) {
                // Interfaces match by identifier alone; a different display name does not matter.
                offered = offered || i.identifier() == bridged->interface().identifier();
            }
            if (!offered) invalid("The network interface " + bridged->interface().identifier() + " is not available.");
        }
    }

    // Having no graphics device is allowed, and a single device may carry several displays.
    if (graphicsDevices.size() > 1) invalid("At most one graphics device is supported.");
    for (const auto& device : graphicsDevices) {
        if (device.displays.empty()) invalid("A graphics device has no display.");
        for (const auto& display : device.displays) {
            if (display.widthInPixels <= 0 || display.heightInPixels <= 0 || display.pixelsPerInch <= 0) {
                invalid("The display size is invalid.");
            }
        }
    }

    std::set<std::string> tags;
    for (const auto& device : directorySharingDevices) {
        VZVirtioFileSystemDeviceConfiguration::validateTag(device.tag);
        // insert() reports false in second when the tag is already in the set, so the second
        // device with the same tag is the one rejected.
        if (!tags.insert(device.tag).second) invalid("The directory sharing tag \"" + device.tag + "\" is used twice.");
        if (!device.share) invalid("The directory sharing device \"" + device.tag + "\" has no share.");
        const auto& dir = device.share->directory.url;
        if (!std::filesystem::is_directory(dir, ec)) invalid("The shared directory " + dir.string() + " is not a directory.");
    }

    for (const auto& port : serialPorts) {
        auto handles = std::dynamic_pointer_cast<const VZFileHandleSerialPortAttachment>(port.attachment);
        if (!handles) invalid("A console port has no attachment.");
        // F_GETFD only reads the descriptor's flags, so it fails on a closed descriptor without
        // consuming or writing any console data.
        if (::fcntl(handles->fileHandleForReading(), F_GETFD) < 0 ||
            ::fcntl(handles->fileHandleForWriting(), F_GETFD) < 0) {
            invalid("A console port's file handle is not open.");
        }
    }
}

}  // namespace tesk::platform
