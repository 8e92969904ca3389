/*
 * Adds the start subcommand, which runs an existing machine in the foreground or, with --detach,
 * through the service. The action validates the options and the machine, lets resolveStart produce
 * the runtime configuration, and passes that to either startDetached or VMRunner. Validation has
 * to come first, because the steps after it take the name as given.
 */
#include <iostream>

#include "TeskEngine/Client/RequestBuilders.hpp"
#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Command/VM/VMCommands.hpp"
#include "TeskEngine/Command/VM/VMRunner.hpp"
#include "TeskEngine/TeskEngineLogger.hpp"
#include "TeskEngine/Util/AsyncUtil.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineCore/Foundation/PathChecks.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMStartOptions.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk::cli::Command::VMCommands {

namespace {

struct StartArguments {
    bool detach = false;
    VMCommonOptions commonOptions;
    std::string vmName;
};

// The options are held against the host before the machine is looked up, so an unknown interface
// is reported even when the machine is missing too. The machine checks then go from name to
// presence, validity and running state, each with its own message.
void validateStart(const EngineLayout& layout, const StartArguments& args) {
    const auto& name = args.vmName;
    if (args.commonOptions.enableDynamicResolution && !hostSupportsDynamicResolution())
        throw CLIValidationError("Dynamic Resolution requires macOS 14 or later");
    if (args.commonOptions.netInterface && !validateBridgeInterface(*args.commonOptions.netInterface))
        throw CLIValidationError("Interface does not exist, please provide a known interface");
    // The name becomes a path: one that breaks the name rule has no bundle
    // (and needs no layout).
    if (!VMUtil::isValidVMName(name)) throw CLIValidationError(notFoundMessage(name));
    const MachineStore machines(layout.get());
    if (!pathExists(machines.vmDataDirURL(name).string())) throw CLIValidationError(notFoundMessage(name));
    if (!VMUtil::isValidVMDataDir(machines.vmDataDirURL(name)))
        throw CLIValidationError(brokenMessage(name));
    if (machines.isRunning(name, TeskEngineLogger::shared()))
        throw CLIValidationError("The specified vm '" + name + "' is already running and could not be started again.");
}

}  // namespace

// The server's runner, started in the background; prints its process id.
void startDetached(const GlobalConfig& layout, const std::string& name, const VMRuntimeConfiguration& configuration) {
    auto request = makeVirtualMachineStartRequest(name, configuration);
    // The callback writes this variable by reference, so the print below depends on run()
    // returning after the callback has finished.
    int32_t pid = 0;
    AsyncUtil::run([&](const AsyncUtil::Cancellation&) { pid = VirtualMachineService::start(layout, request).pid(); });
    std::cout << pid << std::endl;
}

void configureStart(CLI::App& vm, Registry& registry) {
    auto args = std::make_shared<StartArguments>();
    auto* start = addCommand(vm, registry, "start", "Starts a VM");
    start->add_flag("-d,--detach", args->detach, "Run the vm in the background and print PID.");
    args->commonOptions.addTo(*start);
    start->add_option("vm-name", args->vmName, "The name of the VM.")->required();
    registry.setUsage(start, "tesk-engine vm start <vm-name> [<options>]");
    // The registry is captured by reference because foregroundUser() is asked for when the action
    // runs, not at registration. The registry must therefore outlive the parse.
    registry.setAction(start, [args, &registry, &engine = registry.layout()] {
        validateStart(engine, *args);
        const GlobalConfig& layout = engine.get();
        const auto& name = args->vmName;
        // An older bundle converted by root stays the machine user's: the
        // action works under that user's identity.
        const auto configuration = resolveStart(layout, name, args->commonOptions).first;
        if (args->detach) {
            startDetached(layout, name, configuration);
            // Without this return a detached machine would go on to be started in the foreground
            // as well.
            return;
        }
        VMRunner::start(name, configuration, registry.foregroundUser());
    });
}

}  // namespace tesk::cli::Command::VMCommands
