/*
 * Turns machine settings into the protobuf messages for starting, installing, creating and editing
 * a machine. Install and create share one options builder, while start first reduces the
 * configuration to its start options and edit copies just the properties that hold a value. Sizes
 * and counts pass through requestField, whose exception leaves the builder before a message is
 * returned.
 */
#include "TeskEngine/Client/RequestBuilders.hpp"

#include <limits>

#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineCore/VM/VMStartOptions.hpp"

namespace tesk::cli {

// The signed overload checks both ends in 64 bits before narrowing: 2147483647 passes, 2147483648
// throws.
int32_t requestField(int64_t value, const std::string& what) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throw CLIValidationError("The " + what + " " + std::to_string(value) + " is out of range");
    return static_cast<int32_t>(value);
}

int32_t requestField(uint64_t value, const std::string& what) {
    // An unsigned value needs no lower check. The limit is widened to uint64_t so that both sides
    // compare unsigned; without the check, 4294967296 would narrow to 0.
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw CLIValidationError("The " + what + " " + std::to_string(value) + " is out of range");
    return static_cast<int32_t>(value);
}

VirtualMachineStartRequest makeVirtualMachineStartRequest(const std::string& name, const VMRuntimeConfiguration& config) {
    const VMStartOptions start = VMStartOptions::of(config);
    VirtualMachineStartRequest request;
    request.set_name(name);
    for (const auto& mount : start.mounts) request.add_mounts(mount);
    if (start.vncPort) request.set_vnc_port(*start.vncPort);
    // The option says "disable" and the field says "show", hence the negation.
    request.set_graphical_console(!start.disableGraphicalConsole);
    request.set_dynamic_resolution(start.enableDynamicResolution);
    request.set_recovery(start.recovery);
    // Like the VNC port above, an absent interface leaves its field unset instead of sending an
    // empty value.
    if (start.netInterface) request.set_net_interface(*start.netInterface);
    return request;
}

// Sets every field but the metadata unconditionally, so the configuration must already hold its
// final values.
VirtualMachineOptions makeVirtualMachineOptions(const VMRuntimeConfiguration& config) {
    VirtualMachineOptions options;
    options.set_cpu(requestField(config.cpu, "CPU count"));
    options.set_memory(requestField(config.memorySizeMB, "memory size (MB)"));
    options.set_mac_address(config.macAddress.string());
    if (config.vmMetadata) options.set_metadata(*config.vmMetadata);
    options.set_display_width(requestField(config.displayWidth, "display width"));
    options.set_display_height(requestField(config.displayHeight, "display height"));
    options.set_display_d_p_i(requestField(config.displayDPI, "display DPI"));
    return options;
}

VirtualMachineInstallRequest makeVirtualMachineInstallRequest(const std::string& name, const std::string& ipsw,
                                                              const VMRuntimeConfiguration& config) {
    VirtualMachineInstallRequest request;
    request.set_name(name);
    request.set_ipsw(ipsw);
    *request.mutable_options() = makeVirtualMachineOptions(config);
    // The disk size belongs to the install request itself, not to the shared options.
    request.set_disk_size(requestField(config.diskSizeGB, "disk size (GB)"));
    return request;
}

// Unlike an install request, this one does not carry config.diskSizeGB.
VirtualMachineCreateRequest makeVirtualMachineCreateRequest(const std::string& name, const std::string& image,
                                                            bool cleanCache, const VMRuntimeConfiguration& config,
                                                            bool reuseMachineID) {
    VirtualMachineCreateRequest request;
    request.set_name(name);
    request.set_image(image);
    *request.mutable_options() = makeVirtualMachineOptions(config);
    request.set_clean_cache(cleanCache);
    request.set_reuse_machine_id(reuseMachineID);
    return request;
}

// A property without a value leaves its field unset, so changing just the memory to 8192 sends the
// name and that one number.
VirtualMachineEditRequest makeVirtualMachineEditRequest(const std::string& name, const UserVMProperties& p) {
    VirtualMachineEditRequest request;
    request.set_vm_name(name);
    if (p.cpu) request.set_cpu(requestField(*p.cpu, "CPU count"));
    if (p.memory) request.set_memory(requestField(*p.memory, "memory size (MB)"));
    if (p.macAddress) request.set_mac_address(*p.macAddress);
    if (p.metadata) request.set_metadata(*p.metadata);
    if (p.displayWidth) request.set_display_width(requestField(*p.displayWidth, "display width"));
    if (p.displayHeight) request.set_display_height(requestField(*p.displayHeight, "display height"));
    if (p.displayDPI) request.set_display_d_p_i(requestField(*p.displayDPI, "display DPI"));
    return request;
}

}  // namespace tesk::cli
