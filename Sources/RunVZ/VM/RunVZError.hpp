#pragma once

// The runner's errors about its lock on config.json, and a failed repartition.

#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class ConfigLockError;

}  // namespace tesk

namespace tesk::runvz {

class RunVZError : public TeskEngineError {
public:
    enum class Kind { configFileOpenFailed, configFileLockFailed, vmAlreadyRunning };

    static RunVZError configFileOpenFailed(std::string path, std::string error) {
        return {Kind::configFileOpenFailed, std::move(path), std::move(error)};
    }
    static RunVZError configFileLockFailed(std::string vmName, std::string error) {
        return {Kind::configFileLockFailed, std::move(vmName), std::move(error)};
    }
    static RunVZError vmAlreadyRunning(std::string vmName) { return {Kind::vmAlreadyRunning, std::move(vmName), {}}; }
    // The case for a failure of the lock's acquire, with the error text of
    // the errno saved at the call that failed.
    static RunVZError from(const ConfigLockError& error, const std::string& vmName);

    Kind kind() const { return kind_; }
    std::string errorMessage() const override;

private:
    RunVZError(Kind kind, std::string subject, std::string error)
        : kind_(kind), subject_(std::move(subject)), error_(std::move(error)) {}
    Kind kind_;
    std::string subject_;  // the path, or the machine name
    std::string error_;
};

class VMRepartitionError : public TeskEngineError {
public:
    explicit VMRepartitionError(std::string message) : message_(std::move(message)) {}
    static VMRepartitionError repartitionFailed(std::string message) { return VMRepartitionError(std::move(message)); }
    std::string errorMessage() const override { return message_; }

private:
    std::string message_;
};

}  // namespace tesk::runvz
