/*
 * Describes the machine window's content as a tree of ViewNode values, built afresh from VMState
 * on each call of body. When the display node appears, it takes the focus and schedules
 * placeWindow, which has no handle to the window and looks it up by title. The focus flag lives in
 * a shared state object of its own, so callbacks can change it although body is const.
 */
#include "TeskEngineCoreUI/GUI/VMView.hpp"

#include <chrono>
#include <iostream>

#include "Platform/AppKit/MainClock.hpp"
#include "Platform/AppKit/MainThread.hpp"
#include "Platform/AppKit/NSApplication.hpp"
#include "TeskEngineCore/Foundation/HostMode.hpp"
#include "TeskEngineCoreUI/GUI/VMDisplayView.hpp"

namespace tesk {

using platform::ViewNode;

namespace {
constexpr std::chrono::milliseconds placementDelay{100};

// Drops the fraction towards zero, so 1080.9 becomes "1080".
std::string formatNumber(double value) { return std::to_string(static_cast<long long>(value)); }
}  // namespace

VMView::VMView(VMState& vmState) : vmState_(vmState) {}

std::string VMView::windowTitle(const VMState& state) {
    return "Tesk Engine | " + state.name.get() + " | " + state.status.get();
}

ViewNode VMView::body(platform::Size container) const {
    TESK_ASSERT_MAIN_THREAD();
    const std::string title = windowTitle(vmState_);
    if (auto vm = vmState_.vmInstance.get()) {
        ViewNode display;
        display.kind = "representable";
        display.identifier = "display";
        // Carries the machine and the resolution setting as they are at this call.
        display.representable = std::make_shared<VMDisplayView>(vm, vmState_.dynamicResolution.get());
        display.title = title;
        display.attributes = {{"width", formatNumber(container.width)},
                              {"height", formatNumber(container.height)},
                              {"alignment", "center"},
                              {"focusable", "true"},
                              {"focused", focused() ? "true" : "false"}};
        // The callback shares ownership of the focus state, so it does not depend on this VMView
        // still existing when it runs.
        auto focus = focus_;
        display.onAppear = [focus, title] {
            TESK_ASSERT_MAIN_THREAD();
            focus->focused.set(true);
            // Placement uses the title of the rendering that scheduled it.
            platform::MainClock::current().after(placementDelay, [title] { placeWindow(title); });
        };
        return display;
    }
    // Reached only while no machine is set. Unlike the other two results, this node carries no
    // title.
    if (HostMode::isHelperMode() || HostMode::isEmbeddedTerminalMode()) {
        ViewNode black;
        black.kind = "rectangle";
        black.identifier = "black";
        black.attributes = {{"fill", "black"}};
        return black;
    }
    ViewNode image;
    image.kind = "image";
    image.attributes = {{"name", "splash-screen"}, {"resizable", "true"}, {"scale", "fit"}};
    ViewNode label;
    label.kind = "text";
    label.attributes = {{"text", "VM Status:"}};
    ViewNode status;
    status.kind = "text";
    status.attributes = {{"text", vmState_.status.get()}, {"font", "bold"}};
    ViewNode texts;
    texts.kind = "vstack";
    texts.attributes = {{"alignment", "center"}};
    texts.children = {label, status};
    ViewNode splash;
    splash.kind = "vstack";
    splash.identifier = "splash";
    splash.attributes = {{"alignment", "center"}, {"padding", "default"}};
    splash.children = {image, texts};
    splash.title = title;
    return splash;
}

void VMView::placeWindow(const std::string& title) {
    TESK_ASSERT_MAIN_THREAD();
    for (const auto& window : platform::NSApplication::shared().windows()) {
        // The match is exact and the title was fixed 100 ms earlier: if the window has been
        // retitled since, say by a status change, it is not found and the message below is
        // printed.
        if (window->title() != title) continue;
        // The toggle works both ways, so without this test a normal window would be sent into full
        // screen.
        if (window->isFullScreen()) window->toggleFullScreen();
        return;
    }
    std::cout << unableToFindWindowMessage << std::endl;
}

}  // namespace tesk
