#pragma once

// The view that shows a machine's display and passes keyboard and pointer
// input to it. Headless: it records what it was told, which is what the
// window's readers and tests look at.

#include <memory>

namespace tesk::platform {

class VZVirtualMachine;

class VZVirtualMachineView {
public:
    bool capturesSystemKeys() const { return capturesSystemKeys_; }
    void setCapturesSystemKeys(bool value) { capturesSystemKeys_ = value; }

    const std::shared_ptr<VZVirtualMachine>& virtualMachine() const { return virtualMachine_; }
    void setVirtualMachine(std::shared_ptr<VZVirtualMachine> machine) { virtualMachine_ = std::move(machine); }

    // Whether the guest display follows the view's size. Only systems from
    // version 14 on offer it; callers check the version first.
    bool automaticallyReconfiguresDisplay() const { return automaticallyReconfiguresDisplay_; }
    void setAutomaticallyReconfiguresDisplay(bool value) { automaticallyReconfiguresDisplay_ = value; }

private:
    bool capturesSystemKeys_ = false;
    std::shared_ptr<VZVirtualMachine> virtualMachine_;
    bool automaticallyReconfiguresDisplay_ = false;
};

}  // namespace tesk::platform
