/*
 * Describes an empty settings scene and runs the application with it, passing along the delegate
 * the app object holds.
 */
#include "TeskEngine/TeskEngineApp.hpp"

namespace tesk::cli {

platform::Scene TeskEngineApp::body() const {
    platform::Scene scene;
    scene.kind = "settings";
    scene.content.kind = "empty";
    scene.defaultCommandsRemoved = true;
    return scene;
}

void TeskEngineApp::main() {
    TeskEngineApp app;
    platform::runApplication(app.body(), app.appDelegate.delegate());
}

}  // namespace tesk::cli
