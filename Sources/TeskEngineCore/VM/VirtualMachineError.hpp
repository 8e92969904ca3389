#pragma once

// Failures of a virtual machine as a whole, and requested CPU or memory values
// outside the host's limits.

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
