// A small stand-in runner for the window tests: the runner's application
// shell around a machine state without a machine. SIGUSR1 toggles the
// window as a Console request does; the termination handler marks the
// state stopped from a worker, as the runner's does.

#include <csignal>
#include <cstring>

#include "Platform/Dispatch/Dispatch.hpp"
#include "RunVZ/UI/RunVZApp.hpp"
#include "TeskEngineCoreUI/GUI/VMState.hpp"
#include "TeskEngineCoreUI/GUI/VMViewWindowController.hpp"

int main(int argc, char** argv) {
    using namespace tesk;
    std::signal(SIGPIPE, SIG_IGN);
    bool fullUI = argc > 1 && std::strcmp(argv[1], "--enable-full-ui") == 0;
    auto& state = VMState::shared();
    state.name.set("host-vm");
    state.status.set("Running");
    state.fullUI.set(fullUI);
    state.terminationHandler = [] {
        platform::DispatchQueue::main().sync([] { VMState::shared().status.set("Stopped"); });
    };
    platform::DispatchSignalSource toggle(SIGUSR1, platform::DispatchQueue::main());
    toggle.setEventHandler([] { VMViewWindowController::shared().toggleGraphicalConsoleWindow(); });
    toggle.activate();
    runvz::RunVZApp::main();
    return 0;
}
