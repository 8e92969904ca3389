#pragma once

// Puts a declarative view into a window: renders its body into a node tree
// when attached, again on the main-loop turn after any observed object
// announced a change, and sets the window's title from the root's title.
// A bridged view is made once and updated while it stays in the tree; a
// node's appearance action runs each time it comes on screen.

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "Platform/AppKit/NSWindow.hpp"
#include "Platform/AppKit/Observable.hpp"
#include "Platform/AppKit/View.hpp"

namespace tesk::platform {

class NSHostingController : public NSViewController, public std::enable_shared_from_this<NSHostingController> {
public:
    using Body = std::function<ViewNode(Size container)>;

    NSHostingController(Body body, std::vector<ObservableObject*> observed);

    const ViewNode& rootView() const { return current_; }
    // The bridged platform view of the current tree, if any.
    const std::shared_ptr<void>& representedView() const { return madeView_; }

    void didAttach(NSWindow& window) override;
    void windowVisibilityChanged(NSWindow& window, bool onScreen) override;
    std::string contentIdentifier() const override { return current_.identifier; }

private:
    void scheduleRender();
    void render();
    void runAppearances(bool all);

    Body body_;
    std::vector<ObservableObject*> observed_;
    std::vector<Cancellable> subscriptions_;
    std::weak_ptr<NSWindow> window_;
    ViewNode current_;
    std::shared_ptr<void> madeView_;
    std::set<std::string> appeared_;
    bool renderPending_ = false;
};

}  // namespace tesk::platform
