/*
 * Keeps the application's state in one replaceable State object and reports changes to the test
 * hooks, which turn them into snapshots. Windows register here when created, announce when they
 * come to the front and deregister on closing; the open list owns them in between. run() starts
 * the hooks, queues the launch callback and enters the main loop. Quitting goes from terminate()
 * through the delegate's answer, possibly a later reply, to finishTermination(). The state has no
 * lock and belongs to the main thread.
 */
#include "Platform/AppKit/NSApplication.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Platform/AppKit/AppKitTestHooks.hpp"
#include "Platform/AppKit/MainThread.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Dispatch/Dispatch.hpp"

namespace tesk::platform {

const char* activationPolicyName(NSApplicationActivationPolicy policy) {
    switch (policy) {
        case NSApplicationActivationPolicy::regular: return "regular";
        case NSApplicationActivationPolicy::accessory: return "accessory";
        case NSApplicationActivationPolicy::prohibited: return "prohibited";
    }
    // Reached only by a value cast from outside the enumeration.
    return "unknown";
}

struct NSApplication::State {
    NSApplicationActivationPolicy policy = NSApplicationActivationPolicy::regular;
    bool active = false;
    bool hidden = false;
    // In creation order and without ownership: a closed window stays listed while something else
    // holds it, and expired entries are skipped by readers until a later close purges them.
    std::vector<std::weak_ptr<NSWindow>> windows;
    // The application keeps its open windows alive, as the window server would.
    std::vector<std::shared_ptr<NSWindow>> open;
    // Weak, so being key does not keep a window alive; it reads as null once the window is gone.
    std::weak_ptr<NSWindow> key;
    std::vector<NSMenuItem> menu;
    std::shared_ptr<NSApplicationDelegate> delegate;
    // True between a terminateLater answer and its reply.
    bool terminationPending = false;
    std::function<void()> terminationAction;
};

// The instance is never deleted, so it remains usable while std::exit runs static destructors.
NSApplication& NSApplication::shared() {
    static NSApplication* app = new NSApplication();
    return *app;
}

NSApplication::NSApplication() : state_(std::make_unique<State>()) {}

void NSApplication::resetForTesting() {
    TESK_ASSERT_MAIN_THREAD();
    // The fresh state is in place before the old one is destroyed, so a destructor that calls back
    // into the application finds valid, empty state instead of a null pointer.
    auto old = std::move(state_);
    state_ = std::make_unique<State>();
    stateChanged();
    old.reset();  // windows die after the application has forgotten them
}

NSApplicationActivationPolicy NSApplication::activationPolicy() const { return state_->policy; }

bool NSApplication::setActivationPolicy(NSApplicationActivationPolicy policy) {
    TESK_ASSERT_MAIN_THREAD();
    state_->policy = policy;
    stateChanged();
    return true;
}

// Activating also unhides, just as hide() also deactivates, so these calls never leave the
// application both active and hidden. The argument has no effect here.
void NSApplication::activate(bool) {
    TESK_ASSERT_MAIN_THREAD();
    state_->active = true;
    state_->hidden = false;
    stateChanged();
}

void NSApplication::deactivate() {
    TESK_ASSERT_MAIN_THREAD();
    state_->active = false;
    stateChanged();
}

bool NSApplication::isActive() const { return state_->active; }

void NSApplication::hide() {
    TESK_ASSERT_MAIN_THREAD();
    state_->hidden = true;
    state_->active = false;
    stateChanged();
}

bool NSApplication::isHidden() const { return state_->hidden; }

std::vector<std::shared_ptr<NSWindow>> NSApplication::windows() const {
    TESK_ASSERT_MAIN_THREAD();
    std::vector<std::shared_ptr<NSWindow>> alive;
    for (const auto& weak : state_->windows)
        if (auto w = weak.lock()) alive.push_back(std::move(w));
    return alive;
}

std::shared_ptr<NSWindow> NSApplication::keyWindow() const { return state_->key.lock(); }

// Looks at open windows only. Miniaturized ones do not count, and while the application is hidden
// the answer is false however many are open.
bool NSApplication::hasVisibleWindows() const {
    for (const auto& w : state_->open)
        if (w->isVisible()) return true;
    return false;
}

void NSApplication::setMainMenu(std::vector<NSMenuItem> items) {
    TESK_ASSERT_MAIN_THREAD();
    state_->menu = std::move(items);
    stateChanged();
}

const std::vector<NSMenuItem>& NSApplication::mainMenu() const { return state_->menu; }

// The first item with the title wins, so a later duplicate is unreachable by this path. An item
// without an action still counts as found and gives true.
bool NSApplication::performMenuItem(const std::string& title) {
    TESK_ASSERT_MAIN_THREAD();
    for (const auto& item : state_->menu) {
        if (item.title != title) continue;
        auto action = item.action;  // the action may replace the menu
        if (action) action();
        return true;
    }
    return false;
}

void NSApplication::setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) {
    TESK_ASSERT_MAIN_THREAD();
    state_->delegate = std::move(delegate);
}

// Borrowed: the pointer is good only while the application keeps this delegate.
NSApplicationDelegate* NSApplication::delegate() const { return state_->delegate.get(); }

std::optional<std::string> NSApplication::bundleName() const {
    return MainBundle::objectForInfoDictionaryKey(MainBundle::bundleNameKey);
}

void NSApplication::run() {
    TESK_ASSERT_MAIN_THREAD();
    AppKitTestHooks::shared().start();
    // Queued rather than called, so the delegate launches inside the running loop and is looked up
    // at that moment; one set after this line but before the first turn is still told.
    DispatchQueue::main().async([this] {
        if (state_->delegate) state_->delegate->applicationDidFinishLaunching(*this);
        stateChanged();
    });
    RunLoop::main().run();
}

// Without a delegate the answer is terminateNow. While a reply is outstanding, further requests
// return early and the delegate is not asked twice.
void NSApplication::terminate() {
    TESK_ASSERT_MAIN_THREAD();
    if (state_->terminationPending) return;
    auto reply = state_->delegate ? state_->delegate->applicationShouldTerminate(*this)
                                  : NSApplicationTerminateReply::terminateNow;
    switch (reply) {
        case NSApplicationTerminateReply::terminateNow: finishTermination(); break;
        // Set only after the delegate has returned, so a reply sent from inside
        // applicationShouldTerminate finds nothing pending and is ignored. The reply has to come
        // later.
        case NSApplicationTerminateReply::terminateLater: state_->terminationPending = true; break;
        case NSApplicationTerminateReply::terminateCancel: break;
    }
}

void NSApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
    TESK_ASSERT_MAIN_THREAD();
    if (!state_->terminationPending) return;
    // Cleared before finishing, so after a refusal, or a termination action that returns, the next
    // terminate() asks the delegate again.
    state_->terminationPending = false;
    if (shouldTerminate) finishTermination();
}

bool NSApplication::isTerminationPending() const { return state_->terminationPending; }

// Hiding is undone first because window visibility depends on it: with one open, ordered-in window
// in a hidden application, the delegate is told true, not false.
void NSApplication::reopen() {
    TESK_ASSERT_MAIN_THREAD();
    state_->hidden = false;
    state_->active = true;
    stateChanged();
    if (state_->delegate) state_->delegate->applicationShouldHandleReopen(*this, hasVisibleWindows());
}

void NSApplication::setTerminationAction(std::function<void()> action) { state_->terminationAction = std::move(action); }

void NSApplication::finishTermination() {
    // Written at once, since a snapshot left for the next main-loop turn would be lost when the
    // process exits.
    AppKitTestHooks::shared().writeSnapshotNow();
    if (state_->terminationAction) {
        // Run from a copy, so the action may replace itself or reset the application while it is
        // executing.
        auto action = state_->terminationAction;
        action();
        return;
    }
    std::fflush(nullptr);
    std::exit(0);
}

// From here the application shares ownership, so a window stays alive until windowClosed() even if
// its creator drops the pointer.
void NSApplication::windowCreated(const std::shared_ptr<NSWindow>& window) {
    state_->windows.push_back(window);
    state_->open.push_back(window);
    stateChanged();
}

void NSApplication::windowOrderedFront(NSWindow& window) {
    state_->key = window.weak_from_this();
    stateChanged();
}

// Closing the key window leaves no key window; another becomes key only by being ordered front.
void NSApplication::windowClosed(NSWindow& window) {
    if (state_->key.lock().get() == &window) state_->key.reset();
    auto& open = state_->open;
    auto it = std::find_if(open.begin(), open.end(), [&](const auto& w) { return w.get() == &window; });
    // Holds the window past the erase, so the reference stays valid to the end of this function.
    // Its weak entry therefore survives the purge below, which removes windows that died earlier.
    std::shared_ptr<NSWindow> keep;
    if (it != open.end()) {
        keep = *it;
        open.erase(it);
    }
    std::erase_if(state_->windows, [](const auto& w) { return w.expired(); });
    stateChanged();
}

// Marks the picture as changed without building it, so several changes in one turn are cheap.
void NSApplication::stateChanged() { AppKitTestHooks::shared().markDirty(); }

// Closed windows that are still held elsewhere appear too, with "open" false. A window without a
// controller reports empty content.
nlohmann::json NSApplication::snapshot() const {
    nlohmann::json windowList = nlohmann::json::array();
    for (const auto& weak : state_->windows) {
        auto w = weak.lock();
        if (!w) continue;
        auto content = w->contentViewController();
        windowList.push_back({{"id", w->windowNumber()},
                              {"title", w->title()},
                              {"content", content ? content->contentIdentifier() : std::string()},
                              {"width", w->contentSize().width},
                              {"height", w->contentSize().height},
                              {"key", w->isKeyWindow()},
                              {"miniaturized", w->isMiniaturized()},
                              {"fullScreen", w->isFullScreen()},
                              {"open", w->isOpen()}});
    }
    nlohmann::json menu = nlohmann::json::array();
    for (const auto& item : state_->menu) menu.push_back(item.title);
    return {{"application",
             {{"activationPolicy", activationPolicyName(state_->policy)},
              {"active", state_->active},
              {"hidden", state_->hidden}}},
            {"windows", windowList},
            {"menu", menu}};
}

}  // namespace tesk::platform
