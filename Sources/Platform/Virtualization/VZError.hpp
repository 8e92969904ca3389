#pragma once

// Errors of the virtualization platform: one type with a code and a
// localised description.

#include <stdexcept>
#include <string>

namespace tesk::platform {

class VZError : public std::runtime_error {
public:
    enum class Code {
        internalError,
        invalidConfiguration,  // validation refused the configuration
        invalidState,          // the operation is not allowed in the machine's state
        invalidDiskImage,      // a disk or auxiliary storage file cannot be used
        guestFailure,          // the guest stopped with an error
        operationFailed,       // an injected or host failure of an operation
        operationCancelled,
        restoreImageLoadFailed,
        installationFailed,
    };

    VZError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}

    Code code() const { return code_; }
    std::string localizedDescription() const { return what(); }

private:
    Code code_;
};

}  // namespace tesk::platform
