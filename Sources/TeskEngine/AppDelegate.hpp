#pragma once

// The command-line program's window application delegate, while it runs a
// machine in its own process: the machine window at launch and on reopen.

#include "Platform/AppKit/NSApplication.hpp"

namespace tesk::cli {

class AppDelegate : public platform::NSApplicationDelegate {
public:
    // Opens the machine window, whatever the options.
    void applicationDidFinishLaunching(platform::NSApplication& app) override;
    // A new window when none is visible; always handled.
    bool applicationShouldHandleReopen(platform::NSApplication& app, bool hasVisibleWindows) override;
    // At once: the in-process machine ends with the process.
    platform::NSApplicationTerminateReply applicationShouldTerminate(platform::NSApplication& app) override;
};

}  // namespace tesk::cli
