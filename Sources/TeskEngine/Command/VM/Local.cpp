#include <stdexcept>

#include "TeskEngine/Command/VM/VMCommands.hpp"

namespace tesk::Command::VMCommands {

void configureInit(CLI::App& vm, Registry& registry) {
    auto options = std::make_shared<VMOptions>();
    auto* init = addCommand(vm, registry, "init",
                            "Initializes a VM without starting Virtual Machine. Allows for remote start via IPC.", {},
                            true);
    options->addTo(*init);
    registry.setAction(init, [options] {
        options->validate();
        throw std::runtime_error("Running a machine in this process is not available in this build");
    });
}

void configureInstall(CLI::App& vm, Registry& registry) {
    auto options = std::make_shared<VMOptions>();
    auto install = std::make_shared<std::pair<bool, bool>>();
    auto* command = addCommand(vm, registry, "install",
                               "Install a VM with configured options such as CPU, memory, and display resolutions", {},
                               true);
    options->addTo(*command);
    command->add_flag("-i,--install", install->first, "Installs a new VM if one does not exist.");
    command->add_flag("-f,--force", install->second,
                      "Force Operation. Example: Can be used to overwrite an existing installation.");
    registry.setAction(command, [options] {
        options->validate();
        throw std::runtime_error("Installing a machine in this process is not available in this build");
    });
}

}  // namespace tesk::Command::VMCommands
