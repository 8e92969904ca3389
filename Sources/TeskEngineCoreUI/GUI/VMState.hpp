#pragma once

// The observable state of the one machine this process runs and shows.
// Everything here lives on the main thread: the machine's controller writes
// it, the window reads it. Debug builds stop on access from other threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/Observable.hpp"

namespace tesk::platform {
class VZVirtualMachine;
}

namespace tesk {

struct VMRuntimeConfiguration;

class VMState : public platform::ObservableObject {
public:
    template <typename T>
    using Published = platform::Published<T>;

    static VMState& shared();

    Published<int64_t> displayWidth{*this, 1920};
    Published<int64_t> displayHeight{*this, 1080};
    Published<bool> dynamicResolution{*this, false};
    Published<bool> disableGraphicalConsole{*this, false};
    Published<bool> fullUI{*this, false};
    Published<std::string> name{*this, "None"};
    Published<std::string> status{*this, "None"};
    Published<std::shared_ptr<platform::VZVirtualMachine>> vmInstance{*this, nullptr};
    Published<std::optional<std::string>> macAddress{*this, std::nullopt};
    Published<std::optional<std::string>> netInterface{*this, std::nullopt};

    // The process's one orderly stop. It blocks until the stop is done and
    // is called off the main thread, so the main loop keeps turning while it
    // hops there for the work that must run on it. Empty when not set.
    std::function<void()> terminationHandler;

    // Copies the core's settings and machine in, each as its own observed
    // write: interface, machine, name, width, height, dynamic resolution,
    // console setting, MAC address text. Status, full UI and the termination
    // handler stay as they are.
    // Takes the core (VirtualMachineCore) through its runtimeConfiguration()
    // and vmInstance(), so this module needs none of the machine runtime.
    template <typename Core>
    static void configure(const Core& core) {
        configure(core.runtimeConfiguration(), core.vmInstance());
    }
    // The same from a configuration and the machine built for it.
    static void configure(const VMRuntimeConfiguration& configuration,
                          std::shared_ptr<platform::VZVirtualMachine> vmInstance);

private:
    VMState();
    platform::Cancellable hookSubscription_;
};

}  // namespace tesk
