#pragma once

// Bridges the machine's display view into the declarative window.

#include <memory>

#include "Platform/AppKit/View.hpp"

namespace tesk::platform {
class VZVirtualMachine;
}

namespace tesk {

class VMDisplayView : public platform::ViewRepresentable {
public:
    VMDisplayView(std::shared_ptr<platform::VZVirtualMachine> vm, bool dynamicResolution)
        : vm(std::move(vm)), dynamicResolution(dynamicResolution) {}

    // A VZVirtualMachineView that captures system keys and shows vm; on
    // version 14 or later it follows the view's size when asked to.
    std::shared_ptr<void> makeView() override;
    // Shows the current machine; the size setting stays as made.
    void updateView(const std::shared_ptr<void>& view) override;

    std::shared_ptr<platform::VZVirtualMachine> vm;
    bool dynamicResolution;
};

}  // namespace tesk
