#pragma once

// The window application the command-line program becomes while it runs a
// machine in its own process. It has no window of its own; the machine
// window comes from its delegate.

#include "Platform/AppKit/Scene.hpp"
#include "TeskEngine/AppDelegate.hpp"

namespace tesk::cli {

struct TeskEngineApp {
    platform::ApplicationDelegateAdaptor<AppDelegate> appDelegate;

    // One empty settings scene without the default menus.
    platform::Scene body() const;

    // Runs the application's event loop on the main thread; the process
    // ends when the application terminates.
    static void main();
};

}  // namespace tesk::cli
