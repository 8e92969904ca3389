/*
 * Keeps the process-wide observable machine state and fills it from a runtime configuration.
 * Construction also ties the state to the AppKit test hooks, which get a status snapshot and are
 * marked dirty on changes. configure writes field by field, so an observer can see new and old
 * values side by side until it returns.
 */
#include "TeskEngineCoreUI/GUI/VMState.hpp"

#include "Platform/AppKit/AppKitTestHooks.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

VMState::VMState() {
    // The window stand-in's test hooks show the status beside the windows.
    auto& hooks = platform::AppKitTestHooks::shared();
    // Capturing this is sound because the one instance is never destroyed.
    hooks.addSnapshotProvider("vmState", [this] { return nlohmann::json{{"status", status.get()}}; });
    hookSubscription_ = objectWillChange().sink([&hooks] { hooks.markDirty(); });
}

VMState& VMState::shared() {
    // Allocated once and never deleted, so it stays usable while other statics are torn down at
    // exit.
    static VMState* state = new VMState();
    return *state;
}

void VMState::configure(const VMRuntimeConfiguration& configuration,
                        std::shared_ptr<platform::VZVirtualMachine> vmInstance) {
    auto& state = shared();
    state.netInterface.set(configuration.netInterface);
    state.vmInstance.set(std::move(vmInstance));
    state.name.set(configuration.name);
    state.displayWidth.set(configuration.displayWidth);
    state.displayHeight.set(configuration.displayHeight);
    state.dynamicResolution.set(configuration.dynamicResolution);
    state.disableGraphicalConsole.set(configuration.disableGraphicalConsole);
    state.macAddress.set(configuration.macAddress.string());
}

}  // namespace tesk
