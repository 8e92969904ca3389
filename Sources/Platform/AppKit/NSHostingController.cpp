/*
 * Renders a body function into a node tree and keeps it current. Attaching subscribes to the
 * observed objects and renders once; a later announcement queues one render for the next
 * main-queue turn. Each render replaces the tree, makes, updates or drops the bridged view, and
 * runs appearance actions if the window is on screen. Visibility changes from the window reset the
 * record of what has appeared.
 */
#include "Platform/AppKit/NSHostingController.hpp"

#include "Platform/AppKit/MainThread.hpp"
#include "Platform/AppKit/NSApplication.hpp"
#include "Platform/Dispatch/Dispatch.hpp"

namespace tesk::platform {

namespace {

// Depth first, parent before children, so only the first bridged node in the tree gets a view. The
// pointer refers into the tree and is stale after the next render.
const ViewNode* findRepresentable(const ViewNode& node) {
    if (node.representable) return &node;
    for (const auto& child : node.children)
        if (const auto* found = findRepresentable(child)) return found;
    return nullptr;
}

void collectAppearing(const ViewNode& node, std::vector<const ViewNode*>& out) {
    if (node.onAppear) out.push_back(&node);
    for (const auto& child : node.children) collectAppearing(child, out);
}

}  // namespace

NSHostingController::NSHostingController(Body body, std::vector<ObservableObject*> observed)
    : body_(std::move(body)), observed_(std::move(observed)) {}

void NSHostingController::didAttach(NSWindow& window) {
    TESK_ASSERT_MAIN_THREAD();
    window_ = window.weak_from_this();
    // Subscriptions and queued renders hold the controller weakly, so they do not keep it alive.
    // This needs a controller owned by a shared_ptr; otherwise the lock fails and changes never
    // render.
    std::weak_ptr<NSHostingController> weak = weak_from_this();
    for (auto* object : observed_) {
        subscriptions_.push_back(object->objectWillChange().sink([weak] {
            if (auto self = weak.lock()) self->scheduleRender();
        }));
    }
    render();
}

void NSHostingController::scheduleRender() {
    // Three announcements in one turn give one render.
    if (renderPending_) return;
    renderPending_ = true;
    std::weak_ptr<NSHostingController> weak = weak_from_this();
    // The write that announced the change has happened by the next turn.
    DispatchQueue::main().async([weak] {
        if (auto self = weak.lock()) {
            // Cleared before rendering, so a change made by an appearance action during render()
            // can queue another one.
            self->renderPending_ = false;
            self->render();
        }
    });
}

void NSHostingController::render() {
    TESK_ASSERT_MAIN_THREAD();
    auto window = window_.lock();
    Size container = window ? window->contentSize() : Size{};
    current_ = body_(container);
    if (const auto* node = findRepresentable(current_)) {
        if (madeView_) {
            node->representable->updateView(madeView_);
        } else {
            madeView_ = node->representable->makeView();
        }
    } else {
        madeView_.reset();
    }
    if (window && current_.title) window->setTitle(*current_.title);
    NSApplication::shared().stateChanged();
    // False during the first render on attach, as the window is not ordered in yet; those actions
    // wait for windowVisibilityChanged().
    if (window && window->isOnScreen()) {
        runAppearances(false);
    }
}

void NSHostingController::windowVisibilityChanged(NSWindow&, bool onScreen) {
    if (onScreen) {
        appeared_.clear();
        runAppearances(true);
    } else {
        appeared_.clear();
    }
}

// Compares identifiers with the previous pass: after {a, b}, a tree with {b, c} runs only c.
// Forgetting a means it runs again if it returns.
void NSHostingController::runAppearances(bool all) {
    std::vector<const ViewNode*> nodes;
    collectAppearing(current_, nodes);
    std::set<std::string> now;
    std::vector<std::function<void()>> actions;
    for (const auto* node : nodes) {
        now.insert(node->identifier);
        if (all || !appeared_.count(node->identifier)) actions.push_back(node->onAppear);
    }
    // Recorded before the actions run, so a nested pass does not repeat them.
    appeared_ = std::move(now);
    // Actions may change state and so the tree; they run on copies.
    for (auto& action : actions) action();
}

}  // namespace tesk::platform
