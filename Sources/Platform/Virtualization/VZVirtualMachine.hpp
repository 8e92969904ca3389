#pragma once

// A virtual machine of the virtualization platform. Every operation is
// issued on the machine's queue (the main queue by default); state changes,
// completions and delegate calls happen there too. The machine runs a
// simulated guest: a program of the build started with only its console
// port descriptors and a lifeline pipe. Killing it is a hard stop; SIGSTOP
// and SIGCONT pause and resume it; its own exit is a guest-initiated stop and
// a crash a stop with an error. While the machine runs it holds an exclusive
// flock on its auxiliary storage.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Virtualization/VZError.hpp"
#include "Platform/Virtualization/VZVirtualMachineConfiguration.hpp"

namespace tesk::platform {

enum class VZVirtualMachineState { stopped, running, paused, error, starting, pausing, resuming, stopping };

// "stopped", "running", ...
std::string toString(VZVirtualMachineState state);

class VZVirtualMachine;
struct VZSettings;

class VZVirtualMachineDelegate {
public:
    virtual ~VZVirtualMachineDelegate() = default;
    // The guest shut itself down.
    virtual void guestDidStop(VZVirtualMachine& virtualMachine) { (void)virtualMachine; }
    // The machine stopped because of an error (the guest crashed).
    virtual void didStopWithError(VZVirtualMachine& virtualMachine, const VZError& error) {
        (void)virtualMachine;
        (void)error;
    }
};

struct VZMacOSVirtualMachineStartOptions {
    bool startUpFromMacOSRecovery = false;
};

class VZVirtualMachine : public std::enable_shared_from_this<VZVirtualMachine> {
public:
    using Completion = std::function<void(std::optional<VZError>)>;

    // Validates and copies the configuration (throws VZError when it does
    // not validate).
    static std::shared_ptr<VZVirtualMachine> create(const VZVirtualMachineConfiguration& configuration,
                                                    DispatchQueue& queue = DispatchQueue::main());
    // A guest still running is killed.
    ~VZVirtualMachine();
    VZVirtualMachine(const VZVirtualMachine&) = delete;
    VZVirtualMachine& operator=(const VZVirtualMachine&) = delete;

    const VZVirtualMachineConfiguration& configuration() const { return configuration_; }
    DispatchQueue& queue() const { return queue_; }

    // Safe from any thread.
    VZVirtualMachineState state() const;
    bool canStart() const;
    bool canStop() const;
    bool canPause() const;
    bool canResume() const;
    bool canRequestStop() const;

    // Held weakly: the machine never keeps its delegate alive.
    void setDelegate(std::weak_ptr<VZVirtualMachineDelegate> delegate);
    std::shared_ptr<VZVirtualMachineDelegate> delegate() const;

    // Each completes once on the machine's queue. An operation the current
    // state does not allow completes with VZError::Code::invalidState.
    void start(Completion completion);
    void start(const VZMacOSVirtualMachineStartOptions& options, Completion completion);
    void stop(Completion completion);
    void pause(Completion completion);
    void resume(Completion completion);
    // Asks the guest to shut down; throws VZError when the machine is not
    // running or the "requestStop" fault is set.
    void requestStop();

    // Stand-in facts: the guest's process while one runs.
    std::optional<pid_t> guestProcessIdentifier() const;

    struct Impl;

private:
    VZVirtualMachine(const VZVirtualMachineConfiguration& configuration, DispatchQueue& queue);
    friend class VZMacOSInstaller;

    void guestEnded(uint64_t run, int status);
    void announceNetwork(uint64_t run, const VZSettings& settings);
    // Records the run's address with the simulated host; one that cannot be
    // recorded is tried again after addressRetryPause while the run lasts.
    void recordAddress(uint64_t run, const VZSettings& settings, bool reported);
    static constexpr std::chrono::milliseconds addressRetryPause{1000};
    void changeRunning(bool pausing, Completion completion);
    // An installation holds the machine in the running state without a
    // guest; it throws VZError unless the machine is stopped.
    void beginInstallation();
    void endInstallation(bool succeeded);

    VZVirtualMachineConfiguration configuration_;
    DispatchQueue& queue_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tesk::platform
