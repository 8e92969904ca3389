/*
 * Opens an existing machine without starting it and then serves requests for it from this process.
 * The options are checked and merged into the stored configuration first; then the machine is
 * created, begins to listen, and the application loop takes over.
 */
#include <unistd.h>

#include <stdexcept>

#include "TeskEngine/Command/VM/VMCommands.hpp"
#include "TeskEngine/Command/VM/VMRunner.hpp"
#include "TeskEngine/TeskEngineApp.hpp"
#include "TeskEngine/VM/VirtualMachine.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"
#include "TeskEngineCore/VM/VMPropertiesHandler.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk::cli::Command::VMCommands {

void configureInit(CLI::App& vm, Registry& registry) {
    auto options = std::make_shared<VMOptions>();
    auto* init = addCommand(vm, registry, "init",
                            "Initializes a VM without starting Virtual Machine. Allows for remote start via IPC.", {},
                            true);
    options->addTo(*init);
    registry.setAction(init, [options, &registry, &layout = registry.layout()] {
        options->validate();
        auto overrides = OptionsMapper::mapVMOptionsToUserProperties(*options);
        if (!VMUtil::isValidVMName(options->name)) throw std::runtime_error(notFoundMessage(options->name));
        const MachineStore machines(layout.get());
        if (!machines.exists(options->name)) throw std::runtime_error(notFoundMessage(options->name));
        // Must come before the properties are read on the next line, so that they are read from
        // the bundle as the migration leaves it. Both steps still run as the calling user, because
        // root changes identity only afterwards.
        VMMigration::splitImageConfiguration(machines.vmDataDirURL(options->name));
        auto [configuration, metadata] =
            VMPropertiesHandler::interpolateUserProps(layout.get(), options->name, overrides);
        // Root's foreground machine runs as the machine user, as the runner
        // does; anyone else's runs as itself.
        if (::geteuid() == 0) VMRunner::becomeMachineUser(registry.foregroundUser());
        // Lives as long as the process; the window application never returns.
        static std::shared_ptr<VirtualMachine> machine;
        machine = VirtualMachine::create(configuration, metadata);
        // Has to precede the application's main, which does not come back to run anything after
        // it.
        machine->listen();
        TeskEngineApp::main();
    });
}

}  // namespace tesk::cli::Command::VMCommands
