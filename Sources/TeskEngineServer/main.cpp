#include <csignal>

#include "TeskEngineServer/Core/Main.hpp"
#include "TeskEngineServer/ServerServices.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return tesk::server::Main::main(argc, argv, [](const tesk::GlobalConfig& layout, const std::string& socketPath) {
        return tesk::server::ServerServices::make(layout, socketPath).services;
    });
}
