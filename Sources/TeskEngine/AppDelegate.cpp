/*
 * Answers the application's launch, reopen and quit events; launch and reopen go to one shared
 * window controller, so the delegate keeps no state.
 */
#include "TeskEngine/AppDelegate.hpp"

#include "Platform/AppKit/MainThread.hpp"
#include "TeskEngineCoreUI/GUI/VMViewWindowController.hpp"

namespace tesk::cli {

void AppDelegate::applicationDidFinishLaunching(platform::NSApplication&) {
    TESK_ASSERT_MAIN_THREAD();
    VMViewWindowController::shared().createGraphicalConsoleWindow();
}

bool AppDelegate::applicationShouldHandleReopen(platform::NSApplication&, bool hasVisibleWindows) {
    TESK_ASSERT_MAIN_THREAD();
    // A reopen while a window is still visible creates nothing, so it adds no second window.
    if (!hasVisibleWindows) VMViewWindowController::shared().createGraphicalConsoleWindow();
    return true;
}

platform::NSApplicationTerminateReply AppDelegate::applicationShouldTerminate(platform::NSApplication&) {
    return platform::NSApplicationTerminateReply::terminateNow;
}

}  // namespace tesk::cli
