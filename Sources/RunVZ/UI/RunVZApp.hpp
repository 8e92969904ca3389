#pragma once

// The runner as a desktop application, so the machine's window can be
// shown. Its only window is the machine window; quitting goes through the
// runner's termination handler before the process ends.

#include <optional>
#include <string>

#include "Platform/AppKit/Scene.hpp"

namespace tesk::runvz {

class AppDelegate : public platform::NSApplicationDelegate {
public:
    // Full UI: the machine window; otherwise the application hides.
    void applicationDidFinishLaunching(platform::NSApplication& app) override;
    // A window when none is visible; always handled.
    bool applicationShouldHandleReopen(platform::NSApplication& app, bool hasVisibleWindows) override;
    // Without a termination handler: now. With one: later; the handler runs
    // off the main thread, so the main loop keeps serving it, and the reply
    // comes on the main thread once it is done.
    platform::NSApplicationTerminateReply applicationShouldTerminate(platform::NSApplication& app) override;
};

struct RunVZApp {
    platform::ApplicationDelegateAdaptor<AppDelegate> appDelegate;

    // An empty settings scene without the default menus; in full UI one
    // group in place of the standard quit item holding quitCommand.
    platform::Scene body() const;
    // "Quit " and the bundle's name, or "Quit App" without one.
    static std::string quitCommandTitle(const std::optional<std::string>& bundleName);
    static platform::CommandItem quitCommand();

    // Runs the application on the main thread; the process ends when it
    // terminates.
    static void main();
};

}  // namespace tesk::runvz
