/*
 * Turns the kinds of the two error classes into the text a user sees. Machine errors map straight
 * to fixed sentences. Validation errors go in two steps: errorMessage() asks the platform for the
 * limit that belongs to the kind, and the static message() puts that number into the sentence, so
 * a caller with its own limit can use message() directly.
 */
#include "TeskEngineCore/VM/VirtualMachineError.hpp"

#include "Platform/Virtualization/VZLimits.hpp"

namespace tesk {

namespace {
// Messages are keyed by their English text; the application ships no
// translations, so a lookup yields the key itself. The comment is the
// translator note and takes no part in the result.
std::string localized(const std::string& key, const char* /*comment*/) { return key; }
}  // namespace

// The switch has no default, so a compiler with the usual warnings points out a new Kind without a
// text. The empty string after it is reached only by a value outside the enumeration.
std::string VirtualMachineError::errorMessage() const {
    switch (kind_) {
        case Kind::unsupported:
            return localized("There is no supported configuration for the restoration image on this host hardware.", "vm-unsupported");
        case Kind::missingData: return localized("VM is missing required configuration data or options.", "vm-data-missing");
        case Kind::loadingRestoreImage: return localized("error loading VM restore image", "vm-restore-image-error");
        case Kind::notInstalled: return localized("VM is not installed and can not be started.", "vm-uninstalled");
        case Kind::notConfigured: return localized("VM is not configured for this host hardware.", "vm-unconfigured");
        case Kind::priorInstallation: return localized("VM has already been installed.", "vm-already-installed");
        case Kind::activeInstallation: return localized("VM installation is already in progress.", "vm-installation-active");
        case Kind::invalidActionData: return localized("Invalid VM action recieved", "vm-invalid-action-data");
        case Kind::pipeFail: return localized("Unable to create named pipe for IPC", "vm-pipe-failure");
        case Kind::alreadyRunning: return localized("The VM is already running.", "vm-already-running");
        case Kind::stopFailed: return localized("The VM could not be stopped", "vm-stop-failed");
        case Kind::startFailed: return localized("The VM could not be started", "vm-start-failed");
        case Kind::repartitionFailed: return localized("The VM failed to repartition", "vm-repartition-failed");
        case Kind::missingRestoreImage: return localized("Missing required restore image", "missing-restore-image");
        case Kind::invalidMACAddress: return localized("Invalid MAC address", "invalid-mac-address");
    }
    return {};
}

// Memory limits are divided by 2^30 in whole numbers, which drops a remainder: 4294967296 bytes
// reads "4 GB", and 6442450943 bytes, one short of 6 * 2^30, reads "5 GB". CPU limits are printed
// unchanged. The number is already part of the key given to localized(), which works because that
// function returns its key.
std::string VirtualMachineValidationError::message(Kind kind, uint64_t limit) {
    constexpr uint64_t kGiB = 1ull << 30;
    switch (kind) {
        case Kind::memoryGreaterThanMaxAllowedMemoryError:
            return localized("The provided memory is greater than the max allowed memory of " + std::to_string(limit / kGiB) + " GB",
                             "vm-memory-greater-than-max-allowed-memory");
        case Kind::memoryLessThanMinAllowedMemoryError:
            return localized("The provided memory is less than the min allowed memory of " + std::to_string(limit / kGiB) + " GB",
                             "vm-memory-less-than-min-allowed-memory");
        case Kind::cpuGreaterThanMaxAllowedCPUError:
            return localized("The provided cpu is greater than the max allowed cpu of " + std::to_string(limit),
                             "vm-cpu-greater-than-max-allowed-cpu");
        case Kind::cpuLessThanMinAllowedCPUError:
            return localized("The provided cpu is less than the min allowed cpu of " + std::to_string(limit),
                             "vm-cpu-less-than-min-allowed-cpu");
    }
    return {};
}

// Maximum kinds must be paired with maximum limits and minimum kinds with minimum ones; nothing in
// message() would notice a mix-up, as it prints whatever number it gets.
std::string VirtualMachineValidationError::errorMessage() const {
    using Limits = platform::VZVirtualMachineLimits;
    switch (kind_) {
        case Kind::memoryGreaterThanMaxAllowedMemoryError: return message(kind_, Limits::maximumAllowedMemorySize());
        case Kind::memoryLessThanMinAllowedMemoryError: return message(kind_, Limits::minimumAllowedMemorySize());
        case Kind::cpuGreaterThanMaxAllowedCPUError:
            // The count is cast to the one integer type message() takes for bytes and counts
            // alike.
            return message(kind_, static_cast<uint64_t>(Limits::maximumAllowedCPUCount()));
        case Kind::cpuLessThanMinAllowedCPUError:
            return message(kind_, static_cast<uint64_t>(Limits::minimumAllowedCPUCount()));
    }
    return {};
}

}  // namespace tesk
