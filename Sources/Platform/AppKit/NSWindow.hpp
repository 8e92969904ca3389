#pragma once

// Windows, their delegates and controllers. A window belongs to the
// application from its creation until it closes; while anything else holds
// it after that, it stays listed as closed.

#include <memory>
#include <string>

#include "Platform/AppKit/View.hpp"

namespace tesk::platform {

class NSWindow;

class NSViewController {
public:
    virtual ~NSViewController() = default;
    // The window took this controller as its content.
    virtual void didAttach(NSWindow&) {}
    // The window came on screen (ordered in) or left it.
    virtual void windowVisibilityChanged(NSWindow&, bool /*onScreen*/) {}
    // What the content shows, for the model's readers: empty when unknown.
    virtual std::string contentIdentifier() const { return {}; }
};

class NSWindowDelegate {
public:
    virtual ~NSWindowDelegate() = default;
    // Asked before a user's close; false keeps the window open.
    virtual bool windowShouldClose(NSWindow&) { return true; }
};

class NSWindow : public std::enable_shared_from_this<NSWindow> {
public:
    // A new window with the controller's content, not yet on screen.
    static std::shared_ptr<NSWindow> withContentViewController(std::shared_ptr<NSViewController> controller);
    ~NSWindow();

    int windowNumber() const { return number_; }
    const std::string& title() const;
    void setTitle(const std::string& title);
    Size contentSize() const;
    void setContentSize(Size size);
    void center();
    bool isCentered() const;

    void makeKeyAndOrderFront();
    bool isKeyWindow() const;
    // Open, ordered in and not in the Dock.
    bool isVisible() const;
    bool isOpen() const;
    bool isOnScreen() const;

    void miniaturize();
    void deminiaturize();
    bool isMiniaturized() const;

    void toggleFullScreen();
    bool isFullScreen() const;

    // Closes at once, asking nobody.
    void close();
    // A user's close: asks the delegate first.
    void performClose();

    NSWindowDelegate* delegate() const;
    // Not owned, as on the platform.
    void setDelegate(NSWindowDelegate* delegate);
    std::shared_ptr<NSViewController> contentViewController() const;

private:
    NSWindow();
    void changed();

    int number_;
    std::string title_;
    Size contentSize_{};
    bool centered_ = false;
    bool open_ = true;
    bool orderedIn_ = false;
    bool miniaturized_ = false;
    bool fullScreen_ = false;
    NSWindowDelegate* delegate_ = nullptr;
    std::shared_ptr<NSViewController> contentViewController_;
};

class NSWindowController {
public:
    explicit NSWindowController(std::shared_ptr<NSWindow> window) : window_(std::move(window)) {}
    const std::shared_ptr<NSWindow>& window() const { return window_; }

private:
    std::shared_ptr<NSWindow> window_;
};

}  // namespace tesk::platform
