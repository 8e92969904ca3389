#pragma once

// Failures of a virtual machine as a whole, and requested CPU or memory values
// outside the host's limits. Every case shows its errorMessage().
//   unsupported  an installation whose restore image offers no configuration
//       this host can run (VMInstaller::createVMForInstallation)
//   missingData  an installation handed no machine (runInstallWithProgress),
//       and a machine's configuration built from identity data that does not
//       decode (createMacPlatform: a metadata.json that is missing, cannot be
//       read or holds no usable hardware model or machine identifier)
//   priorInstallation  `vm install` of an installed machine without --force
//   missingRestoreImage  `vm install` without a restore image, or an empty one
//   invalidActionData  an action on the machine's named pipe for a machine
//       that is gone or with a subcommand it does not know
//       (VMPipeActionHandler); its text is also logged, not raised, for an
//       action whose command is not "vm"
//   invalidMACAddress  a MAC address that is none: given to the
//       VMRuntimeConfiguration constructor, or read from a config.json. Where
//       the older form's conversion runs first (Edit, a runner's start) that
//       config.json fails as neither form instead, with a DecodingError.
//   loadingRestoreImage, notInstalled, notConfigured, activeInstallation,
//       pipeFail, alreadyRunning, stopFailed, startFailed, repartitionFailed
//       are never raised
// What a server call answers:
//   Install  INTERNAL "Encountered a problem trying to install VM" for
//       unsupported, missingData and invalidMACAddress (the request's MAC
//       address is checked nowhere before), CANCELLED once the call is
//   Start  the runner raises missingData and exits 1: INTERNAL "Process
//       failed due to: " with the runner's output
//   Save  INTERNAL "Failed to save VM <vm> to image <image> with error:
//       '<message>'" for invalidMACAddress in the machine's config.json
//   Clone  INTERNAL with the unknown-error text for invalidMACAddress
//   List leaves a machine whose config.json raises it out.
// priorInstallation, missingRestoreImage and what a `vm install`, or a `vm
// start` or `vm run` in the foreground, raises never cross the server: the
// CLI (or the runner it turns into) prints it and exits 1. invalidActionData
// is written to the pipe as the action's failed result and logged.

#include <cstdint>
#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class VirtualMachineError : public TeskEngineError {
public:
    enum class Kind {
        unsupported,
        missingData,
        loadingRestoreImage,
        notInstalled,
        notConfigured,
        priorInstallation,
        activeInstallation,
        invalidActionData,
        pipeFail,
        alreadyRunning,
        stopFailed,
        startFailed,
        repartitionFailed,
        missingRestoreImage,
        invalidMACAddress,
    };
    explicit VirtualMachineError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string errorMessage() const override;
    std::string description() const { return errorMessage(); }
    bool operator==(const VirtualMachineError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

class VirtualMachineValidationError : public TeskEngineError {
public:
    enum class Kind {
        memoryGreaterThanMaxAllowedMemoryError,
        memoryLessThanMinAllowedMemoryError,
        cpuGreaterThanMaxAllowedCPUError,
        cpuLessThanMinAllowedCPUError,
    };
    explicit VirtualMachineValidationError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The limit is read from the host each time the message is built.
    std::string errorMessage() const override;
    std::string description() const { return errorMessage(); }
    bool operator==(const VirtualMachineValidationError& other) const { return kind_ == other.kind_; }

    // The message for an explicit limit (bytes for memory, a count for CPUs).
    static std::string message(Kind kind, uint64_t limit);

private:
    Kind kind_;
};

}  // namespace tesk
