/*
 * Checks requests before the provider acts on them: each validator returns quietly when the
 * request may go on and otherwise throws a GRPCStatus holding the code and text for the client.
 * The checks on a named machine run in a fixed order, first the spelling of the name, then a link
 * at that name, then whether the machine exists or runs, since the later ones look on disk through
 * the name. Edit and Create bring their optional fields into one common form, so the same limits
 * and texts serve both. Nothing is reserved here, so an answer can be outdated by the time the
 * caller acts.
 */
#include <regex>

#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Foundation/MachineName.hpp"
#include "TeskEngineCore/VM/MachineLimits.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineServer/Core/TeskEngineServer.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"

namespace tesk::server {

namespace fs = std::filesystem;
using grpc::StatusCode;

namespace {

[[noreturn]] void refuse(StatusCode code, std::string text) { throw GRPCStatus(code, std::move(text)); }

[[noreturn]] void refuseMissing(const std::string& name) {
    refuse(StatusCode::NOT_FOUND, "VM " + name + " does not exist");
}

// A link at a machine's name is never followed, by an ordinary server or a
// root one alike: it is no machine. The store's own refusal, checked before
// the checks that would read through it.
void refuseLinked(const MachineStore& machines, const std::string& name) { (void)machines.openBundle(name); }

// The checks shared by Edit and Create, on whichever fields are present.
void validateOptions(const std::optional<int32_t>& cpu, const std::optional<int32_t>& memory,
                     const std::optional<std::string>& macAddress, const std::optional<std::string>& metadata) {
    // An absent field passes; the first bad one ends the call, so a request with several faults
    // reports just one.
    if (cpu && !MachineLimits::isValidCPU(*cpu)) {
        refuse(StatusCode::INVALID_ARGUMENT, "CPU core count must be between " +
                                                 std::to_string(MachineLimits::minCPU()) + " and " +
                                                 std::to_string(MachineLimits::maxCPU()));
    }
    if (memory && !MachineLimits::isValidMemory(*memory)) {
        refuse(StatusCode::INVALID_ARGUMENT, "Memory size must be between " +
                                                 std::to_string(MachineLimits::minMemory()) + " and " +
                                                 std::to_string(MachineLimits::maxMemory()));
    }
    if (macAddress && !MachineLimits::isValidMacAddress(*macAddress)) {
        refuse(StatusCode::INVALID_ARGUMENT, "Invalid MAC address: " + *macAddress);
    }
    // Empty metadata skips the decoding and is accepted.
    if (metadata && !metadata->empty() && !coding::base64Decode(*metadata)) {
        refuse(StatusCode::INVALID_ARGUMENT, "Metadata is not a valid base64 encoded string");
    }
    // The bound applies to the base64 text, not to what it decodes to: 300 raw bytes count as 400.
    VirtualMachineProvider::validateMetadataSize(metadata);
}

// Keeps "not given" apart from the default a protobuf getter returns for an unset field. Without
// it, an Edit that leaves out the CPU count would be checked as if it had asked for 0.
template <class T>
std::optional<T> present(bool has, const T& value) {
    return has ? std::optional<T>(value) : std::nullopt;
}

// A value that the runner would read as one of its own flags.
void requireRunnerValue(const std::string& value) {
    // Only the first character matters: "-x" is refused, "disk-1" and an empty value pass.
    if (!value.empty() && value.front() == '-') {
        refuse(StatusCode::INVALID_ARGUMENT, "Invalid runner argument: " + value);
    }
}

}  // namespace

// Public to the provider because install calls it directly with the options' metadata. Text of
// exactly the maximum size passes.
void VirtualMachineProvider::validateMetadataSize(const std::optional<std::string>& metadata) {
    if (metadata && metadata->size() > VMBundle::maxMetadataSize) {
        refuse(StatusCode::INVALID_ARGUMENT,
               "Metadata must not be larger than " + std::to_string(VMBundle::maxMetadataSize) + " bytes");
    }
}

void VirtualMachineProvider::validateVMName(const std::string& vmName) {
    if (!VMUtil::isValidVMName(vmName)) {
        refuse(StatusCode::INVALID_ARGUMENT, invalidMachineNameMessage(vmName));
    }
}

// Runs before start builds the runner's arguments, which rely on the port range and on values that
// don't begin with a dash.
void VirtualMachineProvider::validateStart(const VirtualMachineStartRequest& request) const {
    validateVMName(request.name());
    refuseLinked(machines_, request.name());
    if (machines_.isRunning(request.name(), TeskEngineServer::logger())) {
        refuse(StatusCode::INTERNAL, "VM " + request.name() + " is already running");
    }
    // startArguments narrows the port to 16 bits, where 65537 would silently become 1. Port 0 is
    // accepted.
    if (request.has_vnc_port() && (request.vnc_port() < 0 || request.vnc_port() > 65535)) {
        refuse(StatusCode::INVALID_ARGUMENT, "Invalid runner argument: " + std::to_string(request.vnc_port()));
    }
    if (request.has_net_interface()) requireRunnerValue(request.net_interface());
    for (const auto& mount : request.mounts()) requireRunnerValue(mount);
    for (const auto& disk : request.attached_disks()) requireRunnerValue(disk);
}

// The shared gate of stop, console, restart and repartition, which all talk to the runner through
// its socket. Running is asked before the socket, so a stopped machine is reported as not running
// rather than as not detached.
void VirtualMachineProvider::validateRunningDetached(const std::string& vmName) const {
    validateVMName(vmName);
    refuseLinked(machines_, vmName);
    if (!machines_.exists(vmName)) refuseMissing(vmName);
    if (!machines_.isRunning(vmName, TeskEngineServer::logger())) {
        refuse(StatusCode::FAILED_PRECONDITION, "VM " + vmName + " is not running");
    }
    if (!runnerSocket(vmName)) {
        refuse(StatusCode::FAILED_PRECONDITION, "VM " + vmName + " is not running in detached mode");
    }
}

// Existence is left to delete_, because a forced Delete of a missing machine succeeds and a
// machine still being made can be withdrawn.
void VirtualMachineProvider::validateDelete(const VirtualMachineDeleteRequest& request) const {
    validateVMName(request.name());
}

// Just the name: install itself checks the image, the sizes and whether the name is taken.
void VirtualMachineProvider::validateInstall(const VirtualMachineInstallRequest& request) const {
    validateVMName(request.name());
}

void VirtualMachineProvider::validateEditVMOptions(const VirtualMachineEditRequest& r) {
    validateOptions(present(r.has_cpu(), r.cpu()), present(r.has_memory(), r.memory()),
                    present(r.has_mac_address(), r.mac_address()), present(r.has_metadata(), r.metadata()));
}

void VirtualMachineProvider::validateCreateVMOptions(const VirtualMachineOptions& o) {
    validateOptions(present(o.has_cpu(), o.cpu()), present(o.has_memory(), o.memory()),
                    present(o.has_mac_address(), o.mac_address()), present(o.has_metadata(), o.metadata()));
}

// The option values come first, so a bad CPU count is reported even when the machine does not
// exist.
void VirtualMachineProvider::validateEdit(const VirtualMachineEditRequest& request) const {
    validateEditVMOptions(request);
    const std::string& name = request.vm_name();
    validateVMName(name);
    refuseLinked(machines_, name);
    if (!machines_.exists(name)) refuseMissing(name);
    if (machines_.isRunning(name, TeskEngineServer::logger())) {
        refuse(StatusCode::INVALID_ARGUMENT, "VM " + name + " is currently running");
    }
    if (!VMUtil::isValidVMDataDir(machines_.vmDataDirURL(name))) {
        refuse(StatusCode::INVALID_ARGUMENT, "VM " + name + " is invalid");
    }
    // Presence counts, not a difference: setting a field to its current value is still an edit.
    if (!request.has_cpu() && !request.has_memory() && !request.has_mac_address() && !request.has_metadata() &&
        !request.has_display_width() && !request.has_display_height() && !request.has_display_d_p_i()) {
        refuse(StatusCode::INVALID_ARGUMENT, "At least one option must be provided to edit the configuration of " + name);
    }
}

// The caller has already joined imageURL from the image name, so the name must be cleared of path
// parts before imageURL is used. This is an early answer only: save still handles another Save
// that takes the name later.
void VirtualMachineProvider::validateSave(const std::string& vmName, const std::string& imageName,
                                          const fs::path& imageURL) const {
    const std::string patternRefusal = "Invalid image name: " + imageName + " does not match regular expression " +
                                       ImageNameComponents::nameMatch;
    validateVMName(vmName);
    refuseLinked(machines_, vmName);
    if (!machines_.exists(vmName)) refuseMissing(vmName);
    // A name that leaves the image directory is refused before anything is
    // looked up through it.
    if (imageName.find('/') != std::string::npos || imageName == "." || imageName == "..") {
        refuse(StatusCode::INVALID_ARGUMENT, patternRefusal);
    }
    std::error_code ec;
    // An empty directory at the name is what a call cut short left: the
    // Save takes its place.
    const fs::file_status status = fs::symlink_status(imageURL, ec);
    // The order matters: is_empty sets ec, which is read after it. A directory that can't be
    // listed does not count as empty and so blocks the name.
    const bool emptyDirectory = fs::is_directory(status) && fs::is_empty(imageURL, ec) && !ec;
    // The status is that of the name itself, so even a link to nothing counts as existing.
    if (ImageBundle(imageURL).isValidBundle() || (fs::exists(status) && !emptyDirectory)) {
        refuse(StatusCode::ALREADY_EXISTS, "Image " + imageName + " already exists ");
    }
    // Compiled once, on the first call that gets this far. The whole name must match, not just a
    // part of it.
    static const std::regex pattern(ImageNameComponents::nameMatch);
    if (!std::regex_match(imageName, pattern)) refuse(StatusCode::INVALID_ARGUMENT, patternRefusal);
}

}  // namespace tesk::server
