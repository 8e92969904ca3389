#include <csignal>

#include "TeskEngineServer/Core/Main.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return tesk::server::Main::main(argc, argv);
}
