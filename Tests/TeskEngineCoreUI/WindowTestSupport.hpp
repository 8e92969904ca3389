#pragma once

// A fresh application, window controller and machine state per test, a
// manual main clock, and turns of the main loop on demand.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "Platform/AppKit/MainClock.hpp"
#include "Platform/AppKit/NSApplication.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCoreUI/GUI/VMState.hpp"
#include "TeskEngineCoreUI/GUI/VMViewWindowController.hpp"

namespace tesk::test {

// The window code never looks inside a machine, so any distinct pointer
// stands for one.
inline std::shared_ptr<platform::VZVirtualMachine> standInMachine() {
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<platform::VZVirtualMachine>(owner, reinterpret_cast<platform::VZVirtualMachine*>(owner.get()));
}

inline void resetVMState() {
    auto& s = VMState::shared();
    s.displayWidth.set(1920);
    s.displayHeight.set(1080);
    s.dynamicResolution.set(false);
    s.disableGraphicalConsole.set(false);
    s.fullUI.set(false);
    s.name.set("None");
    s.status.set("None");
    s.vmInstance.set(nullptr);
    s.macAddress.set(std::nullopt);
    s.netInterface.set(std::nullopt);
    s.terminationHandler = {};
}

// Runs every task the main loop has, including those they post.
inline void drainMainLoop() { platform::RunLoop::main().runFor(std::chrono::milliseconds(0)); }

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        drainMainLoop();
        platform::NSApplication::shared().resetForTesting();
        VMViewWindowController::shared().setController(nullptr);
        resetVMState();
        platform::MainClock::setCurrent(clock);
        platform::VZSettings::setOverride(std::nullopt);
        drainMainLoop();
    }
    void TearDown() override {
        drainMainLoop();
        VMViewWindowController::shared().setController(nullptr);
        platform::NSApplication::shared().resetForTesting();
        platform::MainClock::setCurrent(nullptr);
        platform::VZSettings::setOverride(std::nullopt);
    }

    platform::NSApplication& app = platform::NSApplication::shared();
    VMState& state = VMState::shared();
    std::shared_ptr<platform::ManualMainClock> clock = std::make_shared<platform::ManualMainClock>();
    ScopedEnv modes{{{"TESK_ENGINE_HELPER", std::nullopt}, {"TESK_ENGINE_TERMINAL", std::nullopt}}};
};

}  // namespace tesk::test
