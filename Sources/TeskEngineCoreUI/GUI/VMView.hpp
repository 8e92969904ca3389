#pragma once

// The machine window's root view: the machine's display when there is a
// machine, a black area in the embedded modes, else the status splash.

#include <memory>
#include <string>

#include "Platform/AppKit/View.hpp"
#include "TeskEngineCoreUI/GUI/VMState.hpp"

namespace tesk {

class VMView {
public:
    static constexpr const char* unableToFindWindowMessage = "Unable to find application window";

    explicit VMView(VMState& vmState);

    // "Tesk Engine | <name> | <status>".
    static std::string windowTitle(const VMState& state);

    platform::ViewNode body(platform::Size container) const;
    bool focused() const { return focus_->focused.get(); }
    // The view's own state; a change redraws it like a change of vmState.
    platform::ObservableObject& focusState() const { return *focus_; }

    // Takes the first application window titled exactly so out of full
    // screen; says so on standard output when there is none.
    static void placeWindow(const std::string& title);

private:
    VMState& vmState_;
    struct FocusState : platform::ObservableObject {
        platform::Published<bool> focused{*this, false};
    };
    std::shared_ptr<FocusState> focus_ = std::make_shared<FocusState>();
};

}  // namespace tesk
