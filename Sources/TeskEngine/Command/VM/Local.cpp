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

}  // namespace tesk::Command::VMCommands
