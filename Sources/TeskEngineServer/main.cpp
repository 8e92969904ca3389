/*
 * Starts the server process, handing Main::main the environment's settings and a callback that
 * builds the services from them.
 */
#include <csignal>

#include "TeskEngineServer/Core/Main.hpp"
#include "TeskEngineServer/Core/ServerSettings.hpp"
#include "TeskEngineServer/ServerServices.hpp"

int main(int argc, char** argv) {
    // A write to a closed pipe or socket then fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Read once here; everything below gets them from this record.
    const auto settings = tesk::server::ServerSettings::fromEnvironment();
    return tesk::server::Main::main(
        argc, argv, settings, [&settings](const tesk::GlobalConfig& layout, const std::string& socketPath) {
            return tesk::server::ServerServices::make(layout, socketPath, settings).services;
        });
}
