/*
 * Puts the runner on the desktop: opens or hides the machine window at launch, and holds back a
 * quit until the termination handler stored in VMState has run. main builds the scene once from
 * body and runs it with the delegate, whose callbacks assert the main thread. Both body and the
 * launch callback read VMState's fullUI, so it must be set before main; a later change adds no
 * quit item.
 */
#include "RunVZ/UI/RunVZApp.hpp"

#include "Platform/AppKit/MainThread.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "TeskEngineCoreUI/GUI/VMState.hpp"
#include "TeskEngineCoreUI/GUI/VMViewWindowController.hpp"

namespace tesk::runvz {

using platform::NSApplication;
using platform::NSApplicationTerminateReply;

void AppDelegate::applicationDidFinishLaunching(NSApplication& app) {
    TESK_ASSERT_MAIN_THREAD();
    if (VMState::shared().fullUI.get()) {
        VMViewWindowController::shared().createGraphicalConsoleWindow();
    } else {
        app.hide();
    }
}

bool AppDelegate::applicationShouldHandleReopen(NSApplication&, bool hasVisibleWindows) {
    TESK_ASSERT_MAIN_THREAD();
    if (!hasVisibleWindows) VMViewWindowController::shared().createGraphicalConsoleWindow();
    return true;
}

NSApplicationTerminateReply AppDelegate::applicationShouldTerminate(NSApplication&) {
    TESK_ASSERT_MAIN_THREAD();
    // Copied here on the main thread, so the worker below never has to read VMState itself.
    auto handler = VMState::shared().terminationHandler;
    if (!handler) return NSApplicationTerminateReply::terminateNow;
    platform::DispatchQueue::global().async([handler] {
        handler();
        // After terminateLater the application waits for this reply, so it has to follow the
        // handler on this path.
        platform::DispatchQueue::main().async(
            [] { NSApplication::shared().replyToApplicationShouldTerminate(true); });
    });
    return NSApplicationTerminateReply::terminateLater;
}

std::string RunVZApp::quitCommandTitle(const std::optional<std::string>& bundleName) {
    return "Quit " + bundleName.value_or("App");
}

platform::CommandItem RunVZApp::quitCommand() {
    return {quitCommandTitle(NSApplication::shared().bundleName()), "q", [] { NSApplication::shared().terminate(); }};
}

platform::Scene RunVZApp::body() const {
    platform::Scene scene;
    scene.kind = "settings";
    scene.content.kind = "empty";
    scene.defaultCommandsRemoved = true;
    if (VMState::shared().fullUI.get())
        scene.commandGroups.push_back({platform::CommandGroup::appTermination, {quitCommand()}});
    return scene;
}

void RunVZApp::main() {
    RunVZApp app;
    platform::runApplication(app.body(), app.appDelegate.delegate());
}

}  // namespace tesk::runvz
