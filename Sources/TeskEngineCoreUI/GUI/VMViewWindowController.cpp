/*
 * Opens, closes and raises the machine window and moves the application's activation policy along
 * with it. Opening wires VMState and a new VMView into a hosting controller and stores the
 * window's controller in controller_, which the other methods test to learn whether a window
 * exists. Both ways of closing, the toggle and the user's own close through the delegate, empty
 * controller_, so the next toggle opens a new window.
 */
#include "TeskEngineCoreUI/GUI/VMViewWindowController.hpp"

#include "Platform/AppKit/MainThread.hpp"
#include "Platform/AppKit/NSApplication.hpp"
#include "Platform/AppKit/NSHostingController.hpp"
#include "TeskEngineCore/Foundation/HostMode.hpp"
#include "TeskEngineCoreUI/GUI/VMState.hpp"
#include "TeskEngineCoreUI/GUI/VMView.hpp"

namespace tesk {

using platform::NSApplication;
using platform::NSApplicationActivationPolicy;

namespace {
// Outside full UI and helper mode, a process without its window goes back
// to being an accessory application.
void dropToAccessoryUnlessKept() {
    if (!VMState::shared().fullUI.get() && !HostMode::isHelperMode())
        NSApplication::shared().setActivationPolicy(NSApplicationActivationPolicy::accessory);
}
}  // namespace

VMViewWindowController& VMViewWindowController::shared() {
    static VMViewWindowController* controller = new VMViewWindowController();
    return *controller;
}

void VMViewWindowController::setController(std::shared_ptr<platform::NSWindowController> controller) {
    TESK_ASSERT_MAIN_THREAD();
    controller_ = std::move(controller);
}

void VMViewWindowController::createGraphicalConsoleWindow() {
    TESK_ASSERT_MAIN_THREAD();
    auto& state = VMState::shared();
    auto view = std::make_shared<VMView>(state);
    // The lambda owns the view and thereby keeps its focus state alive, which the list names only
    // by raw pointer; the other entry, VMState, is never destroyed.
    auto hosting = std::make_shared<platform::NSHostingController>(
        [view](platform::Size container) { return view->body(container); },
        std::vector<platform::ObservableObject*>{&state, &view->focusState()});
    auto window = platform::NSWindow::withContentViewController(hosting);
    // Halved as integers first: 1921 x 1081 gives 960 x 540.
    window->setContentSize({double(state.displayWidth.get() / 2), double(state.displayHeight.get() / 2)});
    // Centred after sizing, because the position depends on the window's size.
    window->center();
    window->makeKeyAndOrderFront();
    window->setTitle(VMView::windowTitle(state));
    // The delegate is handed over as a plain pointer; being a singleton that is never deleted, it
    // stays valid for every window.
    window->setDelegate(&VMViewWindowDelegate::shared());
    controller_ = std::make_shared<platform::NSWindowController>(window);
    auto& app = NSApplication::shared();
    // In helper mode the policy is left as it is, matching dropToAccessoryUnlessKept, which does
    // not lower it there either.
    if (!HostMode::isHelperMode()) app.setActivationPolicy(NSApplicationActivationPolicy::regular);
    app.activate(true);
}

void VMViewWindowController::toggleGraphicalConsoleWindow() {
    TESK_ASSERT_MAIN_THREAD();
    if (controller_ && controller_->window()) {
        auto window = controller_->window();
        // A miniaturised window counts as hidden, so the toggle brings it back and returns before
        // the closing steps.
        if (window->isMiniaturized()) {
            window->deminiaturize();
            window->makeKeyAndOrderFront();
            NSApplication::shared().activate(true);
            return;
        }
        // AppKit's close does not ask windowShouldClose, so the policy and controller_ are dealt
        // with here too.
        dropToAccessoryUnlessKept();
        window->close();
        controller_.reset();
        return;
    }
    createGraphicalConsoleWindow();
}

void VMViewWindowController::bringGraphicalConsoleWindowToFront() {
    TESK_ASSERT_MAIN_THREAD();
    // This neither restores nor opens a window, and it does not activate the application.
    if (controller_ && controller_->window() && !controller_->window()->isMiniaturized())
        controller_->window()->makeKeyAndOrderFront();
}

VMViewWindowDelegate& VMViewWindowDelegate::shared() {
    static VMViewWindowDelegate* delegate = new VMViewWindowDelegate();
    return *delegate;
}

bool VMViewWindowDelegate::windowShouldClose(platform::NSWindow&) {
    TESK_ASSERT_MAIN_THREAD();
    dropToAccessoryUnlessKept();
    // Emptied before the close goes ahead; otherwise the next toggle would find the closed window
    // and try to close it again.
    VMViewWindowController::shared().setController(nullptr);
    return true;
}

}  // namespace tesk
