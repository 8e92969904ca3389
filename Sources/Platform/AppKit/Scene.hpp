#pragma once

// The declarative description of an application: its scenes and command
// menus, and the start of an application from it. The application delegate
// comes from an adaptor that creates one and installs it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/NSApplication.hpp"
#include "Platform/AppKit/View.hpp"

namespace tesk::platform {

struct CommandItem {
    std::string title;
    std::string keyEquivalent;  // "q" for Command-Q
    std::function<void()> action;
};

struct CommandGroup {
    static constexpr const char* appTermination = "appTermination";
    std::string replacing;  // the standard group it takes the place of
    std::vector<CommandItem> items;
};

struct Scene {
    std::string kind = "settings";
    ViewNode content;
    bool defaultCommandsRemoved = false;
    std::vector<CommandGroup> commandGroups;
};

template <typename Delegate>
class ApplicationDelegateAdaptor {
public:
    ApplicationDelegateAdaptor() : delegate_(std::make_shared<Delegate>()) {}
    const std::shared_ptr<Delegate>& delegate() const { return delegate_; }

private:
    std::shared_ptr<Delegate> delegate_;
};

// The main menu a scene gives: the standard quit item unless the defaults
// are removed, then the items of its command groups.
std::vector<NSMenuItem> mainMenuForScene(const Scene& scene);

// Installs the delegate and the scene's menu, then runs the application.
void runApplication(const Scene& scene, std::shared_ptr<NSApplicationDelegate> delegate);

}  // namespace tesk::platform
