#pragma once

// The process's one machine window: creating, toggling and raising it, and
// the application's activation policy that goes with it. Closing or hiding
// the window never stops the machine. Main thread only.

#include <memory>

#include "Platform/AppKit/NSWindow.hpp"

namespace tesk {

class VMViewWindowController {
public:
    static VMViewWindowController& shared();
    virtual ~VMViewWindowController() = default;

    virtual void setController(std::shared_ptr<platform::NSWindowController> controller);
    // Makes an open, not miniaturised window key and frontmost; else nothing.
    virtual void bringGraphicalConsoleWindowToFront();
    // Restores a miniaturised window, closes an open one, opens one when
    // there is none.
    virtual void toggleGraphicalConsoleWindow();
    // A new window each call; only the newest is kept here.
    virtual void createGraphicalConsoleWindow();

    const std::shared_ptr<platform::NSWindowController>& controller() const { return controller_; }

protected:
    VMViewWindowController() = default;

private:
    std::shared_ptr<platform::NSWindowController> controller_;
};

// Every machine window's delegate: a user's close drops the window (and,
// outside full UI and helper mode, the regular activation policy).
class VMViewWindowDelegate : public platform::NSWindowDelegate {
public:
    static VMViewWindowDelegate& shared();
    bool windowShouldClose(platform::NSWindow& window) override;

private:
    VMViewWindowDelegate() = default;
};

}  // namespace tesk
