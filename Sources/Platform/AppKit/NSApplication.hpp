#pragma once

// The application: activation policy, activity and hiding, its windows in
// creation order, the main menu, the delegate's launch, reopen and
// termination hooks, and the main loop it runs on RunLoop::main().

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AppKit/NSWindow.hpp"

namespace tesk::platform {

enum class NSApplicationActivationPolicy { regular, accessory, prohibited };
enum class NSApplicationTerminateReply { terminateCancel, terminateNow, terminateLater };

const char* activationPolicyName(NSApplicationActivationPolicy policy);

struct NSMenuItem {
    std::string title;
    std::string keyEquivalent;  // "q" for Command-Q; empty for none
    std::function<void()> action;
};

class NSApplication;

class NSApplicationDelegate {
public:
    virtual ~NSApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(NSApplication&) {}
    virtual bool applicationShouldHandleReopen(NSApplication&, bool /*hasVisibleWindows*/) { return true; }
    virtual NSApplicationTerminateReply applicationShouldTerminate(NSApplication&) {
        return NSApplicationTerminateReply::terminateNow;
    }
};

class NSApplication {
public:
    static NSApplication& shared();

    NSApplicationActivationPolicy activationPolicy() const;
    bool setActivationPolicy(NSApplicationActivationPolicy policy);
    void activate(bool ignoringOtherApps);
    void deactivate();
    bool isActive() const;
    void hide();
    bool isHidden() const;

    // Every window still alive, in creation order (closed ones included
    // while something holds them).
    std::vector<std::shared_ptr<NSWindow>> windows() const;
    std::shared_ptr<NSWindow> keyWindow() const;
    bool hasVisibleWindows() const;

    void setMainMenu(std::vector<NSMenuItem> items);
    const std::vector<NSMenuItem>& mainMenu() const;
    // Runs the item's action as a click would; false when there is no such item.
    bool performMenuItem(const std::string& title);

    void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate);
    NSApplicationDelegate* delegate() const;

    // The bundle's name from its information dictionary, when it has one.
    std::optional<std::string> bundleName() const;

    // Launches (the delegate hears of it on the first turn) and runs the
    // main loop; returns only when a test's termination action stops it.
    void run();
    // A request to quit, as from the menu or the Dock: the delegate decides
    // now, later (with a reply to come) or not at all.
    void terminate();
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool isTerminationPending() const;
    // The user clicks the application's icon.
    void reopen();

    // What ending the application does; by default it leaves the process
    // with status 0. Tests stop their loop instead.
    void setTerminationAction(std::function<void()> action);

    // The model's state for the test hooks.
    nlohmann::json snapshot() const;

    // Back to a fresh application, for tests in one process.
    void resetForTesting();

    // Called by windows.
    void windowCreated(const std::shared_ptr<NSWindow>& window);
    void windowOrderedFront(NSWindow& window);
    void windowClosed(NSWindow& window);
    void stateChanged();

private:
    NSApplication();
    void finishTermination();

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tesk::platform
