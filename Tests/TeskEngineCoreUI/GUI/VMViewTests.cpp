/*
 * Checks what the console window shows and how it is placed on screen. VMView picks its content
 * from the machine and two environment modes, and VMDisplayView wraps the machine's native view. A
 * state change redraws nothing at once: the redraw waits for the next main loop turn, and
 * placement waits for a 0.1 s timer. The tests therefore move the clock first and then drain the
 * main loop before looking at the window.
 */
#include <gtest/gtest.h>

#include "Platform/AppKit/NSHostingController.hpp"
#include "Platform/Virtualization/VZVirtualMachineView.hpp"
#include "TeskEngineCoreUI/GUI/VMDisplayView.hpp"
#include "TeskEngineCoreUI/GUI/VMView.hpp"
#include "TeskEngineCoreUI/WindowTestSupport.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using test::WindowTest;

// Gives null if the window's content controller is of another kind, since the cast is checked at
// run time.
std::shared_ptr<platform::NSHostingController> hostingOf(const std::shared_ptr<platform::NSWindow>& window) {
    return std::dynamic_pointer_cast<platform::NSHostingController>(window->contentViewController());
}

// A machine always wins, whatever the modes. Without one, either mode replaces the splash screen
// with plain black and leaves the window without a title.
TEST_F(WindowTest, ContentAndTitleFollowMachineAndModes) {
    struct Case {
        bool machine, helper, terminal;
        const char* content;
        bool titled;
    };
    // The eight rows are all combinations of the three flags.
    const Case cases[] = {
        {true, false, false, "display", true},   {true, true, false, "display", true},
        {true, false, true, "display", true},    {true, true, true, "display", true},
        {false, false, false, "splash", true},   {false, true, false, "black", false},
        {false, false, true, "black", false},    {false, true, true, "black", false},
    };
    state.name.set("vm1");
    state.status.set("Paused");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.content) + (c.machine ? " machine" : "") + (c.helper ? " helper" : "") +
                     (c.terminal ? " terminal" : ""));
        test::ScopedEnv env({{"TESK_ENGINE_HELPER", c.helper ? std::optional<std::string>("") : std::nullopt},
                             {"TESK_ENGINE_TERMINAL", c.terminal ? std::optional<std::string>("") : std::nullopt}});
        state.vmInstance.set(c.machine ? test::standInMachine() : nullptr);
        VMView view(state);
        auto node = view.body({960, 540});
        EXPECT_EQ(node.identifier, c.content);
        if (c.titled) {
            EXPECT_EQ(node.title, "Tesk Engine | vm1 | Paused");
        } else {
            // The title is absent here, not merely an empty text.
            EXPECT_FALSE(node.title);
        }
        if (std::string(c.content) == "display") {
            // The size passed to body comes back as text attributes, so 960 is compared as "960".
            EXPECT_EQ(node.attributes.at("width"), "960");
            EXPECT_EQ(node.attributes.at("height"), "540");
        }
        if (std::string(c.content) == "splash") {
            // The sizes are asserted before indexing, because a missing child would otherwise be
            // read out of bounds.
            ASSERT_EQ(node.children.size(), 2u);
            EXPECT_EQ(node.children[0].attributes.at("name"), "splash-screen");
            const auto& texts = node.children[1].children;
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_EQ(texts[0].attributes.at("text"), "VM Status:");
            EXPECT_EQ(texts[1].attributes.at("text"), "Paused");
            EXPECT_EQ(texts[1].attributes.at("font"), "bold");
        }
        if (std::string(c.content) == "black") {
            EXPECT_EQ(node.attributes.at("fill"), "black");
        }
    }
}

TEST_F(WindowTest, ComingOnScreenTakesFocusAndLeavesFullScreen) {
    state.vmInstance.set(test::standInMachine());
    VMViewWindowController::shared().createGraphicalConsoleWindow();
    auto window = VMViewWindowController::shared().controller()->window();
    // Full screen is entered by hand so that leaving it can be observed. The one pending timer is
    // the placement, queued when the display appeared.
    window->toggleFullScreen();
    ASSERT_TRUE(window->isFullScreen());
    EXPECT_EQ(clock->pendingCount(), 1u);

    // 99 ms and then 1 ms more pin the delay to exactly 100 ms.
    clock->advance(99ms);
    test::drainMainLoop();
    EXPECT_TRUE(window->isFullScreen()) << "placement waits the full 0.1 s";

    // Placement prints a message when it finds no window, so silence here confirms that it found
    // this one.
    testing::internal::CaptureStdout();
    clock->advance(1ms);
    test::drainMainLoop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_EQ(hostingOf(window)->rootView().attributes.at("focused"), "true");

    // Later turns and redraws leave it out of full screen.
    state.status.set("Running");
    test::drainMainLoop();
    // A full second with nothing left pending shows that the placement runs once and does not
    // schedule itself again.
    clock->advance(1s);
    test::drainMainLoop();
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_EQ(clock->pendingCount(), 0u);
}

// Placement looks for the title the window had when the display appeared, "Tesk Engine | None |
// None". The redraw changes it to "Tesk Engine | None | Running" before the timer fires, so the
// search finds nothing, prints its message and leaves the window in full screen.
TEST_F(WindowTest, ATitleChangedBeforePlacementOnlyReportsTheMissingWindow) {
    state.vmInstance.set(test::standInMachine());
    VMViewWindowController::shared().createGraphicalConsoleWindow();
    auto window = VMViewWindowController::shared().controller()->window();
    window->toggleFullScreen();
    state.status.set("Running");
    test::drainMainLoop();
    EXPECT_EQ(window->title(), "Tesk Engine | None | Running") << "the redraw on the next turn retitles the window";

    testing::internal::CaptureStdout();
    clock->advance(100ms);
    test::drainMainLoop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to find application window\n");
    EXPECT_TRUE(window->isFullScreen());
}

// Two windows share a title, and both start in full screen so that a change to either would show.
// Only the one opened first is taken out of it.
TEST_F(WindowTest, PlacementTakesTheFirstWindowOfTheTitle) {
    auto makeWindow = [] {
        // No content is needed, as the lookup goes by title alone.
        auto w = platform::NSWindow::withContentViewController(nullptr);
        w->setTitle("Tesk Engine | twin | Running");
        w->makeKeyAndOrderFront();
        w->toggleFullScreen();
        return w;
    };
    auto first = makeWindow();
    auto second = makeWindow();
    VMView::placeWindow("Tesk Engine | twin | Running");
    EXPECT_FALSE(first->isFullScreen());
    EXPECT_TRUE(second->isFullScreen());
}

TEST_F(WindowTest, DisplayViewAppliesDynamicResolutionFromVersion14) {
    struct Case {
        const char* version;
        bool dynamicResolution;
        bool applied;
    };
    // The setting needs both a host of at least version 14 and the request itself: 13.6 with the
    // request is too old, 14.0 with it applies, and 15.1 without it does not.
    for (const auto& c : {Case{"13.6", true, false}, Case{"14.0", true, true}, Case{"15.1", false, false},
                          Case{"14.0", false, false}}) {
        SCOPED_TRACE(std::string(c.version) + (c.dynamicResolution ? " dynamic" : ""));
        auto settings = platform::VZSettings::fromJSON(nlohmann::json::object());
        settings.hostPlatformVersion = *platform::VZSettings::Version::parse(c.version);
        // The override has to be in place before makeView, which decides by the host version.
        platform::VZSettings::setOverride(settings);
        auto machine = test::standInMachine();
        VMDisplayView display(machine, c.dynamicResolution);
        auto made = std::static_pointer_cast<platform::VZVirtualMachineView>(display.makeView());
        EXPECT_TRUE(made->capturesSystemKeys());
        EXPECT_EQ(made->virtualMachine(), machine);
        EXPECT_EQ(made->automaticallyReconfiguresDisplay(), c.applied);

        auto other = test::standInMachine();
        // The update asks for the opposite value, so applying it would be visible. On 14.0 with
        // the setting on, the update carries false, yet the view keeps true; only the machine is
        // exchanged.
        VMDisplayView updated(other, !c.dynamicResolution);
        updated.updateView(made);
        EXPECT_EQ(made->virtualMachine(), other);
        EXPECT_EQ(made->automaticallyReconfiguresDisplay(), c.applied) << "only making the view applies it";
    }
}

// Follows one window from the splash screen to a display and on to another machine. The native
// view must survive the later redraws, with its machine swapped in place.
TEST_F(WindowTest, WindowRedrawsOnTheNextTurnAndKeepsItsDisplayView) {
    VMViewWindowController::shared().createGraphicalConsoleWindow();
    auto window = VMViewWindowController::shared().controller()->window();
    auto hosting = hostingOf(window);
    EXPECT_EQ(hosting->contentIdentifier(), "splash");

    auto machine = test::standInMachine();
    state.vmInstance.set(machine);
    EXPECT_EQ(hosting->contentIdentifier(), "splash") << "nothing redraws before the next turn";
    test::drainMainLoop();
    EXPECT_EQ(hosting->contentIdentifier(), "display");
    // The unchecked cast relies on the content being "display", which the line above has just
    // confirmed.
    auto view = std::static_pointer_cast<platform::VZVirtualMachineView>(hosting->representedView());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->virtualMachine(), machine);
    EXPECT_EQ(clock->pendingCount(), 1u) << "the display came on screen";

    auto next = test::standInMachine();
    // Two writes before a single drain; the window catches up with both in that one turn.
    state.vmInstance.set(next);
    state.status.set("Running");
    test::drainMainLoop();
    EXPECT_EQ(hosting->representedView(), view);
    EXPECT_EQ(view->virtualMachine(), next);
    EXPECT_EQ(clock->pendingCount(), 1u) << "a redraw is no new appearance";
}

}  // namespace
}  // namespace tesk
