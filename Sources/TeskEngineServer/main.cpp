#include <csignal>

#include "TeskEngineServer/Core/Main.hpp"
#include "TeskEngineServer/Core/RunnerSettings.hpp"
#include "TeskEngineServer/ServerServices.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Read once here, as the layout is in Main::main.
    const double startTimeout = tesk::server::RunnerSettings::startTimeout();
    return tesk::server::Main::main(
        argc, argv, [startTimeout](const tesk::GlobalConfig& layout, const std::string& socketPath) {
            return tesk::server::ServerServices::make(layout, socketPath, startTimeout).services;
        });
}
