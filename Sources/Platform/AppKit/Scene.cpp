/*
 * Flattens a scene's command groups into one menu list and starts the shared application with it;
 * the scene's kind and content are not read here.
 */
#include "Platform/AppKit/Scene.hpp"

namespace tesk::platform {

std::vector<NSMenuItem> mainMenuForScene(const Scene& scene) {
    std::vector<NSMenuItem> items;
    bool terminationReplaced = false;
    for (const auto& group : scene.commandGroups)
        if (group.replacing == CommandGroup::appTermination) terminationReplaced = true;
    // A group replacing appTermination drops the standard item even when its own list is empty,
    // leaving no quit item.
    if (!scene.defaultCommandsRemoved && !terminationReplaced) {
        items.push_back({"Quit " + NSApplication::shared().bundleName().value_or("App"), "q",
                         [] { NSApplication::shared().terminate(); }});
    }
    // A replacement stays at its group's position, not first.
    for (const auto& group : scene.commandGroups)
        for (const auto& item : group.items) items.push_back({item.title, item.keyEquivalent, item.action});
    return items;
}

void runApplication(const Scene& scene, std::shared_ptr<NSApplicationDelegate> delegate) {
    auto& app = NSApplication::shared();
    app.setDelegate(std::move(delegate));
    app.setMainMenu(mainMenuForScene(scene));
    app.run();
}

}  // namespace tesk::platform
