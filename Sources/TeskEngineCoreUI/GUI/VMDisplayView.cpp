/*
 * Makes the view that shows a virtual machine and later puts the current machine into it. The view
 * travels as a shared_ptr<void>, so makeView and updateView have to agree on its real type.
 */
#include "TeskEngineCoreUI/GUI/VMDisplayView.hpp"

#include "Platform/AppKit/MainThread.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZVirtualMachineView.hpp"

namespace tesk {

namespace {
bool platformOffersDynamicResolution() {
    try {
        return platform::VZSettings::current().hostPlatformVersion.majorVersion >= 14;
    } catch (const std::exception&) {
        // When reading the host version throws, the version of a default-made Version decides
        // instead.
        return platform::VZSettings::Version{}.majorVersion >= 14;
    }
}
}  // namespace

std::shared_ptr<void> VMDisplayView::makeView() {
    TESK_ASSERT_MAIN_THREAD();
    auto view = std::make_shared<platform::VZVirtualMachineView>();
    view->setCapturesSystemKeys(true);
    view->setVirtualMachine(vm);
    // On older hosts the setter is not called at all, not even with false.
    if (platformOffersDynamicResolution()) view->setAutomaticallyReconfiguresDisplay(dynamicResolution);
    return view;
}

void VMDisplayView::updateView(const std::shared_ptr<void>& view) {
    TESK_ASSERT_MAIN_THREAD();
    // The cast is unchecked: view must be one that makeView returned.
    static_cast<platform::VZVirtualMachineView*>(view.get())->setVirtualMachine(vm);
}

}  // namespace tesk
