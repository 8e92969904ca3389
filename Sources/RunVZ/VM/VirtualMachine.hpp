#pragma once

// The runner's machine: the lock on config.json that marks it as running,
// the start sequence (lock, start, IP lookup, RPC server, registration), and
// the one termination handler through which Stop, signals and quitting end
// it in order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Virtualization/VZVirtualMachine.hpp"
#include "RunVZ/Server/RunVZServer.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/ConfigLock.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

class VirtualMachineCore;
class VNC;

}  // namespace tesk

namespace tesk::runvz {

// The platform's machine delegate: what the runner does when the guest
// stops the machine or it stops with an error.
class VirtualMachineDelegate : public platform::VZVirtualMachineDelegate {
public:
    VirtualMachineDelegate(std::string name, std::shared_ptr<RunVZServer> server)
        : name_(std::move(name)), server_(std::move(server)) {}

    void guestDidStop(platform::VZVirtualMachine& virtualMachine) override;
    void didStopWithError(platform::VZVirtualMachine& virtualMachine, const platform::VZError& error) override;

private:
    std::string name_;
    std::shared_ptr<RunVZServer> server_;
};

class VirtualMachine {
public:
    using GiveUp = std::function<bool()>;

    // On the main thread. Throws the core's configuration errors. The
    // layout gives the runner's socket and the VNC password file.
    VirtualMachine(const GlobalConfig& layout, const VMRuntimeConfiguration& runtimeConfiguration,
                   const ImageMetadata& imageMetadata);
    ~VirtualMachine();
    VirtualMachine(const VirtualMachine&) = delete;
    VirtualMachine& operator=(const VirtualMachine&) = delete;

    // On the main thread; never returns.
    [[noreturn]] void run();

    // From a worker: a new platform machine and delegate on the same core,
    // server and lock; the window state follows on the main thread.
    void recreate();
    // From a worker; throws the core's error or VMRepartitionError.
    void repartition(uint64_t diskSizeGB, const GiveUp& giveUp = {});
    // From a worker: the core's start and stop on the main thread, awaited.
    void startMachine(bool recovery, const GiveUp& giveUp = {});
    void stopMachine(const GiveUp& giveUp = {});
    // The VNC server for the machine now in the core (after a re-creation).
    void restartVNC();

    // The termination handler: blocks until the machine is stopped and the
    // lock released; call it from a worker, never the main thread.
    void terminate();

    RunVZServer& server() { return *server_; }
    VMRuntimeConfiguration runtimeConfiguration() const;

private:
    void startSequence();
    void acquireConfigLock();
    void releaseConfigLock();
    void resolveIP();
    void registerVM(const std::string& engineSocketPath);
    std::string name() const;

    std::filesystem::path vncPasswordFile_;
    std::shared_ptr<RunVZServer> server_;
    std::shared_ptr<VirtualMachineDelegate> delegate_;  // the platform holds it weakly
    std::shared_ptr<VirtualMachineCore> virtualMachine_;

    // Guards the lock, the VNC server and the start's progress against the
    // termination handler.
    std::mutex mutex_;
    std::optional<ConfigLock> configLock_;
    std::shared_ptr<VNC> vnc_;
    bool startCancelled_ = false;
    std::atomic<bool> startCancelledFlag_{false};
};

}  // namespace tesk::runvz
