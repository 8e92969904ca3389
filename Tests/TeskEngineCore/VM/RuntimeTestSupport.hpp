#pragma once

// Pieces of the machine-runtime tests: the main run loop on a thread of its
// own, installed bundles for the simulated guest, the guest's event file and
// control socket, a recording machine delegate and captured output.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZVirtualMachine.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"
#include "VMTestSupport.hpp"

namespace tesk::runtimetest {

using nlohmann::json;

// Runs RunLoop::main() on a thread for the scope.
class MainLoopThread {
public:
    MainLoopThread();
    ~MainLoopThread();

private:
    std::thread thread_;
};

// The settings for this process: the file's defaults with these members.
void setSettings(const json& members);

// A bundle that boots: a valid identity, a disk that carries an installed
// system of the given version (none: not installed) and config.json.
VMRuntimeConfiguration makeInstalledBundle(const std::string& name,
                                           std::optional<std::string> osVersion = std::string("14.1"));

// A core for the bundle, with the identity stored in it.
std::shared_ptr<VirtualMachineCore> makeCore(const VMRuntimeConfiguration& configuration,
                                             std::shared_ptr<VirtualMachineCore::Delegate> delegate = nullptr);

std::vector<json> guestEvents(const std::string& name);
// Waits until an event matches; the events seen so far on failure.
bool waitForGuestEvent(const std::string& name, const std::function<bool(const json&)>& match,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
// Waits until the machine's current guest process is up and takes commands.
bool waitUntilReady(const std::string& name, const platform::VZVirtualMachine& machine);
// What the guest received on a port, in order.
std::vector<json> receivedByGuest(const std::string& name, std::optional<int> port = std::nullopt);
// One command on the guest's control socket; its reply.
json guestCommand(const std::string& name, const json& command);

class RecordingDelegate : public platform::VZVirtualMachineDelegate {
public:
    void guestDidStop(platform::VZVirtualMachine&) override;
    void didStopWithError(platform::VZVirtualMachine&, const platform::VZError& error) override;
    bool waitForCalls(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    int guestStops() const;
    std::vector<std::string> errors() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int guestStops_ = 0;
    std::vector<std::string> errors_;
};

// Standard output or error of this process, collected for the scope.
class CapturedFd {
public:
    explicit CapturedFd(int fd);
    ~CapturedFd();
    std::string text() const;

private:
    int fd_;
    int saved_;
    std::string path_;
};

size_t openFileCount();

class RuntimeTest : public vmtest::VMTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::optional<MainLoopThread> mainLoop;
};

}  // namespace tesk::runtimetest
