#pragma once

// A child process whose standard output and error go to one pipe that is read
// for as long as the child lives. The child runs in a session of its own, with
// default signal actions, nothing blocked and no descriptor of the parent but
// the pipe; it is reaped by its own process id, never by a wildcard wait.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk::server {

class AsyncProcessError : public TeskEngineError {
public:
    static AsyncProcessError failed(std::string errorText) { return AsyncProcessError(std::move(errorText)); }
    const std::string& errorText() const { return errorText_; }
    std::string errorMessage() const override { return "Process failed due to: " + errorText_; }

private:
    explicit AsyncProcessError(std::string errorText) : errorText_(std::move(errorText)) {}
    std::string errorText_;
};

// The launch failed (no such program, not executable, no resources).
class ProcessLaunchError : public TeskEngineError {
public:
    ProcessLaunchError(std::filesystem::path executable, int error) : executable_(std::move(executable)), error_(error) {}
    int error() const { return error_; }
    std::string errorMessage() const override;

private:
    std::filesystem::path executable_;
    int error_;
};

// What the registration table needs of a process.
class AsyncProcessProtocol {
public:
    virtual ~AsyncProcessProtocol() = default;
    virtual pid_t processIdentifier() const = 0;
    // Throws ProcessLaunchError.
    virtual void run() = 0;
    // Empty while the child lives; then a null pointer for exit status 0, else
    // AsyncProcessError::failed with the child's output.
    virtual std::optional<std::exception_ptr> outcome() const = 0;
    // Called once, on a background thread, after the outcome is known (at
    // once when it is already known).
    virtual void whenFinished(std::function<void()> observer) = 0;
};

class AsyncProcess final : public AsyncProcessProtocol, public std::enable_shared_from_this<AsyncProcess> {
public:
    struct Command {
        std::filesystem::path executable;
        std::vector<std::string> arguments;  // after the program's own name
        std::map<std::string, std::string> environment;  // the child's whole environment
    };
    // Exit status (the signal number for a child ended by a signal) and the
    // trimmed output text; when the child's status could not be had,
    // waitFailedStatus and the reason in place of the output.
    using TerminationHandler = std::function<void(int32_t status, const std::string& output)>;
    static constexpr int32_t waitFailedStatus = -1;

    static constexpr size_t defaultOutputLimit = 64 * 1024;

    static std::shared_ptr<AsyncProcess> make(Command command, TerminationHandler onTermination,
                                              size_t outputLimit = defaultOutputLimit,
                                              std::chrono::milliseconds pipeGrace = std::chrono::seconds(1));
    ~AsyncProcess() override;

    pid_t processIdentifier() const override;
    void run() override;
    std::optional<std::exception_ptr> outcome() const override;
    void whenFinished(std::function<void()> observer) override;

    // The last outputLimit bytes as text: cut at a character boundary, invalid
    // UTF-8 gives nothing, white space trimmed at both ends.
    static std::string parseOutput(const std::string& bytes);

private:
    AsyncProcess(Command command, TerminationHandler onTermination, size_t outputLimit,
                 std::chrono::milliseconds pipeGrace);
    void reap(int pipeFD, int pidFD);
    // Reports the outcome, then records it and calls the observers.
    void finish(int32_t code, const std::string& output);

    Command command_;
    TerminationHandler onTermination_;
    size_t outputLimit_;
    std::chrono::milliseconds pipeGrace_;

    mutable std::mutex mutex_;
    pid_t pid_ = -1;
    bool launched_ = false;
    std::optional<std::exception_ptr> outcome_;
    std::vector<std::function<void()>> observers_;
};

}  // namespace tesk::server
