/*
 * Words the runner's lock errors for people and translates a ConfigLockError into the runner's own
 * kind, with its errno already turned into text.
 */
#include "RunVZ/VM/RunVZError.hpp"

#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/VM/ConfigLock.hpp"

namespace tesk::runvz {

std::string RunVZError::errorMessage() const {
    switch (kind_) {
        // subject_ is a path here but the machine name in the other two cases.
        case Kind::configFileOpenFailed: return "Failed to open config file at '" + subject_ + "': " + error_;
        case Kind::configFileLockFailed: return "Failed to lock config file for VM '" + subject_ + "': " + error_;
        case Kind::vmAlreadyRunning: return "VM '" + subject_ + "' is already running (config file is locked)";
    }
    // Reached only when kind_ holds no named value; without a default label the compiler can warn
    // about an unhandled kind.
    return {};
}

RunVZError RunVZError::from(const ConfigLockError& error, const std::string& vmName) {
    switch (error.kind()) {
        case ConfigLockError::Kind::openFailed:
            return configFileOpenFailed(error.path(), errnoText(error.errorNumber()));
        case ConfigLockError::Kind::alreadyLocked: return vmAlreadyRunning(vmName);
        case ConfigLockError::Kind::lockFailed: return configFileLockFailed(vmName, errnoText(error.errorNumber()));
    }
    return configFileLockFailed(vmName, errnoText(error.errorNumber()));
}

}  // namespace tesk::runvz
