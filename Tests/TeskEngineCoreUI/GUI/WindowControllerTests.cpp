/*
 * Checks the controller that opens, closes, restores and raises the console window, together with
 * the effect on the application's activation policy and focus. The main test runs each action from
 * each possible start, with and without full UI and helper mode, and compares the result with the
 * table in expected. The other two look at a newly created window and at what happens when a
 * second one is created.
 */
#include <gtest/gtest.h>

#include "TeskEngineCoreUI/WindowTestSupport.hpp"

namespace tesk {
namespace {

using platform::NSApplicationActivationPolicy;
using Policy = NSApplicationActivationPolicy;
using test::WindowTest;

enum class Start { noWindow, open, miniaturized };
enum class Action { toggle, closeButton, bringToFront };

const char* name(Start s) { return s == Start::noWindow ? "no window" : s == Start::open ? "open" : "miniaturised"; }
const char* name(Action a) {
    return a == Action::toggle ? "toggle" : a == Action::closeButton ? "close button" : "bring to front";
}

// What is compared after an action. The last two fields count only when controller is true;
// without a controller there is no window to ask, and the test skips them.
struct Outcome {
    Policy policy;
    bool active;
    size_t openWindows;
    bool controller;
    bool miniaturized;  // of the controller's window
    bool key;           // of the controller's window
};

// What the window's operations promise, case by case.
Outcome expected(Start start, Action action, bool fullUI, bool helper, Policy before) {
    // Closing the window turns the application into an accessory unless full UI or helper mode is
    // on.
    const bool keepsPolicy = fullUI || helper;
    switch (action) {
        case Action::toggle:
            // Opening a window makes the application regular, and here only helper mode prevents
            // that. With full UI on and helper off, a prior prohibited policy still becomes
            // regular.
            if (start == Start::noWindow) return {helper ? before : Policy::regular, true, 1, true, false, true};
            // Toggling a miniaturised window restores it and does not close it, and the policy is
            // left alone.
            if (start == Start::miniaturized) return {before, true, 1, true, false, true};
            return {keepsPolicy ? before : Policy::accessory, false, 0, false, false, false};
        case Action::closeButton:
            return {keepsPolicy ? before : Policy::accessory, false, 0, false, false, false};
        case Action::bringToFront:
            if (start == Start::noWindow) return {before, false, 0, false, false, false};
            // Bringing to front does not restore a miniaturised window, and unlike toggle it never
            // activates the application.
            if (start == Start::miniaturized) return {before, false, 1, true, true, false};
            return {before, false, 1, true, false, true};
    }
    // Reached only for a value outside the enumeration, since each action returns above.
    return {};
}

// With the close button limited to an open window, this runs 28 combinations: 12 for toggle, 12
// for bring to front and 4 for the close button.
TEST_F(WindowTest, ToggleCloseAndBringToFrontAcrossStartsAndModes) {
    auto& controller = VMViewWindowController::shared();
    for (Action action : {Action::toggle, Action::closeButton, Action::bringToFront})
        for (Start start : {Start::noWindow, Start::open, Start::miniaturized})
            for (bool fullUI : {false, true})
                for (bool helper : {false, true}) {
                    if (action == Action::closeButton && start != Start::open) continue;
                    SCOPED_TRACE(std::string(name(action)) + ", " + name(start) + (fullUI ? ", full UI" : "") +
                                 (helper ? ", helper" : ""));
                    // GoogleTest runs the fixture's setup once per test, so it is repeated by hand
                    // to keep one combination from leaking into the next.
                    TearDown();
                    SetUp();
                    state.fullUI.set(fullUI);
                    if (start != Start::noWindow) {
                        controller.createGraphicalConsoleWindow();
                        // This window takes the key status, so a key machine window afterwards is
                        // the action's doing. It has no content controller, which keeps it out of
                        // the count of machine windows below.
                        auto other = platform::NSWindow::withContentViewController(nullptr);
                        other->makeKeyAndOrderFront();  // the machine window is no longer key
                        if (start == Start::miniaturized) controller.controller()->window()->miniaturize();
                    }
                    // Holding the window here allows it to be inspected after the controller has
                    // let go of it.
                    auto machineWindow = controller.controller() ? controller.controller()->window() : nullptr;
                    test::ScopedEnv env("TESK_ENGINE_HELPER",
                                        helper ? std::optional<std::string>("1") : std::nullopt);
                    // A policy none of the operations sets, so "left alone" shows.
                    app.setActivationPolicy(Policy::prohibited);
                    // Starting inactive means that an active application can only come from the
                    // action.
                    app.deactivate();

                    switch (action) {
                        case Action::toggle: controller.toggleGraphicalConsoleWindow(); break;
                        // The pointer is set here, because the loop skips the close button for
                        // every start but open.
                        case Action::closeButton: machineWindow->performClose(); break;
                        case Action::bringToFront: controller.bringGraphicalConsoleWindowToFront(); break;
                    }

                    auto want = expected(start, action, fullUI, helper, Policy::prohibited);
                    EXPECT_EQ(app.activationPolicy(), want.policy);
                    EXPECT_EQ(app.isActive(), want.active);
                    size_t machineWindowsOpen = 0;
                    for (const auto& w : app.windows())
                        if (w->isOpen() && w->contentViewController()) ++machineWindowsOpen;
                    EXPECT_EQ(machineWindowsOpen, want.openWindows);
                    // Guards the dereference below. A mismatch ends the whole test, not just this
                    // combination.
                    ASSERT_EQ(bool(controller.controller()), want.controller);
                    if (want.controller) {
                        auto w = controller.controller()->window();
                        EXPECT_EQ(w->isMiniaturized(), want.miniaturized);
                        EXPECT_EQ(w->isKeyWindow(), want.key);
                        if (machineWindow) {
                            EXPECT_EQ(w, machineWindow) << "the same window, not a new one";
                        }
                    }
                    if (machineWindow && !want.controller) {
                        EXPECT_FALSE(machineWindow->isOpen());
                    }
                }
}

// The odd sizes show that halves are rounded down: 1921 gives 960 and 1081 gives 540.
TEST_F(WindowTest, CreatedWindowHasHalfTheDisplaySizeTitleAndDelegate) {
    state.displayWidth.set(1921);
    state.displayHeight.set(1081);
    state.name.set("sized");
    state.status.set("Running");
    VMViewWindowController::shared().createGraphicalConsoleWindow();
    auto window = VMViewWindowController::shared().controller()->window();
    EXPECT_EQ(window->contentSize(), (platform::Size{960, 540}));
    EXPECT_TRUE(window->isCentered());
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_EQ(window->title(), "Tesk Engine | sized | Running");
    EXPECT_EQ(window->delegate(), &VMViewWindowDelegate::shared());
}

// Creating does not reuse or close an existing window: both stay open, and the controller refers
// to the newer one, which is also last in the application's list.
TEST_F(WindowTest, TwoCreatesLeaveTwoWindowsAndKnowTheNewer) {
    auto& controller = VMViewWindowController::shared();
    controller.createGraphicalConsoleWindow();
    auto first = controller.controller()->window();
    controller.createGraphicalConsoleWindow();
    auto second = controller.controller()->window();
    EXPECT_NE(first, second);
    auto windows = app.windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(windows[0]->isOpen() && windows[1]->isOpen());
    EXPECT_EQ(windows[1], second);
}

}  // namespace
}  // namespace tesk
