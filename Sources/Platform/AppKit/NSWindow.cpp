/*
 * Models a window as a set of flags with the application as its registry. The factory registers
 * the window and then attaches its controller; ordering it front makes it key and tells the
 * controller it appeared; closing reverses this and is final, since nothing sets the open flag
 * again. Changes are passed to the application, which marks its snapshot as outdated.
 */
#include "Platform/AppKit/NSWindow.hpp"

#include <atomic>

#include "Platform/AppKit/MainThread.hpp"
#include "Platform/AppKit/NSApplication.hpp"

namespace tesk::platform {

namespace {
std::atomic<int> gNextWindowNumber{1};
}

NSWindow::NSWindow() : number_(gNextWindowNumber++) {}

NSWindow::~NSWindow() = default;

std::shared_ptr<NSWindow> NSWindow::withContentViewController(std::shared_ptr<NSViewController> controller) {
    TESK_ASSERT_MAIN_THREAD();
    // Shared ownership must exist before registering and attaching, because both the application
    // and the controller take shared or weak pointers to the window.
    std::shared_ptr<NSWindow> window(new NSWindow());
    window->contentViewController_ = std::move(controller);
    // Registered before attaching, so a title set by the controller's first render lands on a
    // window the application already knows.
    NSApplication::shared().windowCreated(window);
    if (window->contentViewController_) window->contentViewController_->didAttach(*window);
    return window;
}

void NSWindow::changed() { NSApplication::shared().stateChanged(); }

const std::string& NSWindow::title() const {
    TESK_ASSERT_MAIN_THREAD();
    return title_;
}

void NSWindow::setTitle(const std::string& title) {
    TESK_ASSERT_MAIN_THREAD();
    // Rendering sets the title each time, so an equal one is dropped before it marks a change.
    if (title_ == title) return;
    title_ = title;
    changed();
}

Size NSWindow::contentSize() const { return contentSize_; }

void NSWindow::setContentSize(Size size) {
    TESK_ASSERT_MAIN_THREAD();
    contentSize_ = size;
    changed();
}

void NSWindow::center() {
    TESK_ASSERT_MAIN_THREAD();
    centered_ = true;
    changed();
}

bool NSWindow::isCentered() const { return centered_; }

void NSWindow::makeKeyAndOrderFront() {
    TESK_ASSERT_MAIN_THREAD();
    if (!open_) return;
    // Read before the flag changes, so the controller hears only of the step from off screen to on
    // screen. Ordering front a window already there just makes it key.
    bool wasOnScreen = isOnScreen();
    orderedIn_ = true;
    NSApplication::shared().windowOrderedFront(*this);
    changed();
    if (!wasOnScreen && contentViewController_) contentViewController_->windowVisibilityChanged(*this, true);
}

bool NSWindow::isKeyWindow() const {
    auto key = NSApplication::shared().keyWindow();
    return key.get() == this;
}

// Narrower than on screen: a miniaturized window, or one in a hidden application, is still on
// screen. Restoring it therefore sends no visibility change and repeats no appearance actions.
bool NSWindow::isVisible() const { return isOnScreen() && !miniaturized_ && !NSApplication::shared().isHidden(); }
bool NSWindow::isOpen() const { return open_; }
bool NSWindow::isOnScreen() const { return open_ && orderedIn_; }

void NSWindow::miniaturize() {
    TESK_ASSERT_MAIN_THREAD();
    if (!open_ || miniaturized_) return;
    miniaturized_ = true;
    changed();
}

void NSWindow::deminiaturize() {
    TESK_ASSERT_MAIN_THREAD();
    if (!miniaturized_) return;
    miniaturized_ = false;
    changed();
}

bool NSWindow::isMiniaturized() const { return miniaturized_; }

void NSWindow::toggleFullScreen() {
    TESK_ASSERT_MAIN_THREAD();
    if (!open_) return;
    fullScreen_ = !fullScreen_;
    changed();
}

bool NSWindow::isFullScreen() const { return fullScreen_; }

// Closes without asking the delegate; performClose() is the path that can be refused.
void NSWindow::close() {
    TESK_ASSERT_MAIN_THREAD();
    if (!open_) return;
    // Has to be read before open_ is cleared, since being on screen requires an open window. A
    // window that was never ordered front closes without a visibility callback.
    bool wasOnScreen = isOnScreen();
    // Cleared before any callback, so a nested close() returns at once.
    open_ = false;
    auto self = shared_from_this();  // the application lets go of it below
    if (wasOnScreen && contentViewController_) contentViewController_->windowVisibilityChanged(*this, false);
    NSApplication::shared().windowClosed(*this);
}

void NSWindow::performClose() {
    TESK_ASSERT_MAIN_THREAD();
    if (!open_) return;
    // A refusal leaves the window untouched; without a delegate it simply closes.
    if (delegate_ && !delegate_->windowShouldClose(*this)) return;
    close();
}

NSWindowDelegate* NSWindow::delegate() const { return delegate_; }

void NSWindow::setDelegate(NSWindowDelegate* delegate) {
    TESK_ASSERT_MAIN_THREAD();
    // Not owned: the delegate must outlive its use here or be replaced with null first.
    delegate_ = delegate;
}

std::shared_ptr<NSViewController> NSWindow::contentViewController() const { return contentViewController_; }

}  // namespace tesk::platform
