#pragma once

// The runner's lock on a machine's config.json, which marks the machine as
// running. On Linux flock and fcntl record locks do not see each other, so
// the lock is both: an exclusive flock (a second runner fails on it) and an
// open-file-description write lock (what the running test's F_GETLK probe
// sees). Both end when the lock is released or the process ends.

#include <filesystem>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class ConfigLockError : public TeskEngineError {
public:
    enum class Kind {
        openFailed,     // the file cannot be opened for reading and writing
        alreadyLocked,  // another process holds the lock
        lockFailed,     // any other lock failure
    };
    ConfigLockError(Kind kind, std::string path, int errorNumber)
        : kind_(kind), path_(std::move(path)), errorNumber_(errorNumber) {}
    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    int errorNumber() const { return errorNumber_; }
    std::string errorMessage() const override;

private:
    Kind kind_;
    std::string path_;
    int errorNumber_;
};

class ConfigLock {
public:
    // Opens the file for reading and writing and locks it without blocking.
    static ConfigLock acquire(const std::filesystem::path& configURL);
    // An exclusive flock on a machine's disk-aux.img for the whole run, which
    // waitForStop waits on; for runtimes that do not lock the auxiliary
    // storage themselves.
    static ConfigLock holdAuxiliaryStorage(const std::filesystem::path& diskAuxURL);

    ConfigLock(ConfigLock&& other) noexcept;
    ConfigLock& operator=(ConfigLock&& other) noexcept;
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;
    ~ConfigLock();

    int fileDescriptor() const { return fd_; }
    // Unlocks and closes; returns the error text of a failed unlock (the lock
    // still ends with the close). Releasing twice does nothing.
    std::optional<std::string> release();

private:
    explicit ConfigLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace tesk
