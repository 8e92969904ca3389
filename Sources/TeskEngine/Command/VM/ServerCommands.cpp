/*
 * Adds the stop, console, edit, save, clone and delete subcommands, which all end in a request to
 * VirtualMachineService. Each configure function puts the parsed values in a shared object that
 * the action lambda also holds, so the parser fills it first and the action reads it later. Stop,
 * console, edit and clone check the machine on disk before the request and throw
 * CLIValidationError with a message for the user. Delete judges name by name and carries on past a
 * refused one, while save sends its request straight away.
 */
#include <iostream>
#include <stdexcept>

#include "TeskEngine/Client/RequestBuilders.hpp"
#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Command/VM/VMCommands.hpp"
#include "TeskEngine/TeskEngineLogger.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Foundation/PathChecks.hpp"
#include "TeskEngineCore/VM/StagedBundle.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineCoreUI/CLI/VMCoreOptionsMapper.hpp"
#include "TeskEngineCoreUI/CLI/VMEditOptions.hpp"

namespace tesk::cli::Command::VMCommands {

namespace {

// The checks of stop and console: a running machine with a runner socket.
void validateDetachedRunning(const EngineLayout& layout, const std::string& name) {
    const MachineStore machines(layout.get());
    // Existence is tested before the running state, so an unknown name gets the not-found message
    // instead of "is not running".
    if (!machines.exists(name)) throw CLIValidationError(notFoundMessage(name));
    if (!machines.isRunning(name, TeskEngineLogger::shared()))
        throw CLIValidationError("The specified vm '" + name + "' is not running.");
    // The returned path is dropped: the call is made for its VMUtilError, which becomes a usage
    // error here. An exception of another type passes through unchanged.
    try {
        machines.getExistingSocketPath(name);
    } catch (const VMUtilError&) {
        throw CLIValidationError("The specified vm '" + name + "' is not running in detached mode.");
    }
}

// The values of one edit command line. They arrive through two option groups, cpu and memory in
// one and the MAC address, metadata and display values in the other, and runEdit joins them into
// one UserVMProperties.
struct EditArguments {
    std::string vmName;
    VMEditOptions editOptions;
    VMEditableCommonOptions commonOptions;
};

// Checks the option values first, then the bundle and its running state, and last whether there is
// anything to change. The order decides which message wins: an out-of-range cpu for a machine that
// does not exist is reported as a cpu error.
void runEdit(const EngineLayout& layout, const EditArguments& args) {
    const auto& name = args.vmName;
    validateVMOptions(args.editOptions.cpu, args.editOptions.memory, args.commonOptions.macAddress,
                      args.commonOptions.metadata);
    const MachineStore machines(layout.get());
    // Presence and validity are separate tests, so that a missing machine is reported as not found
    // and a damaged bundle as broken.
    if (!pathExists(machines.vmDataDirURL(name).string())) throw CLIValidationError(notFoundMessage(name));
    if (!VMUtil::isValidVMDataDir(machines.vmDataDirURL(name))) throw CLIValidationError(brokenMessage(name));
    if (machines.isRunning(name, TeskEngineLogger::shared()))
        throw CLIValidationError("The specified vm '" + name + "' is running and could not be edited.");
    // The mapper sees commonOptions alone, so cpu and memory are copied in afterwards. Both copies
    // must stay above the emptiness test: `edit vm1` with just a cpu value would otherwise be
    // refused as having no option.
    UserVMProperties properties = VMCoreOptionsMapper::mapEditableOptionsToUserVMProperties(args.commonOptions);
    properties.cpu = args.editOptions.cpu;
    properties.memory = args.editOptions.memory;
    // An edit without any value is a usage error, not an empty request. A property added to the
    // edit options has to be added to this condition too, or a command that sets it alone is
    // refused.
    if (!properties.cpu && !properties.memory && !properties.macAddress && !properties.metadata &&
        !properties.displayWidth && !properties.displayHeight && !properties.displayDPI)
        throw CLIValidationError("At least one option must be provided to edit the configuration of vm '" + name + "'");
    VirtualMachineService::edit(layout.get(), makeVirtualMachineEditRequest(name, properties));
}

struct CloneArguments {
    bool reuseMachineID = false;
    std::string sourceVmName;
    std::string destinationVmName;
};

// Both names pass the name rule before a path is built from either, then the source bundle is
// checked, then the destination has to be free. The success line follows the service call, so an
// exception from it leaves standard output without a claim of success.
void runClone(const EngineLayout& layout, const CloneArguments& args) {
    const auto& source = args.sourceVmName;
    const auto& destination = args.destinationVmName;
    // The destination is tested first, so when both names break the rule the message names the
    // destination.
    if (!VMUtil::isValidVMName(destination)) throw CLIValidationError(invalidMachineNameMessage(destination));
    if (!VMUtil::isValidVMName(source)) throw CLIValidationError(invalidMachineNameMessage(source));
    const MachineStore machines(layout.get());
    if (!pathExists(machines.vmDataDirURL(source).string()))
        throw CLIValidationError("The specified source VM '" + source +
                                 "' could not be found. Please provde the name of an existing VM.");
    if (!VMUtil::isValidVMDataDir(machines.vmDataDirURL(source)))
        throw CLIValidationError("The specified source VM '" + source + "' is not a valid VM bundle.");
    // This asks for more than a finished bundle: as in deleteRefusal, a link at the name or a
    // machine still being made also counts as taken.
    if (StagedBundle::isNameTaken(layout.get(), destination))
        throw CLIValidationError("The specified destination VM '" + destination + "' is already an existing VM.");
    VirtualMachineCloneRequest request;
    request.set_source_name(source);
    request.set_destination_name(destination);
    request.set_reuse_machine_id(args.reuseMachineID);
    VirtualMachineService::clone(layout.get(), request);
    std::cout << "Source VM '" << source << "' successfully cloned to '" << destination << "'" << std::endl;
}

// The flag applies to each name of the command. The names keep the order of the command line, and
// a repeated name stays in the list twice.
struct DeleteArguments {
    bool force = false;
    std::vector<std::string> vmNames;
};

// The reason a name is not deleted without --force, or nothing.
std::optional<std::string> deleteRefusal(const EngineLayout& layout, const std::string& name) {
    // The name rule comes before the lookups, so a malformed name is reported as invalid and not
    // as missing.
    if (!VMUtil::isValidVMName(name)) return invalidMachineNameMessage(name);
    // Whatever is at the name is there to delete, a link too (the link alone
    // goes), and so is a machine still being made: the server stops its maker.
    if (!StagedBundle::isNameTaken(layout.get(), name)) return notFoundMessage(name);
    // A machine still being made has no bundle at its name yet, and no runner.
    const MachineStore machines(layout.get());
    if (machines.exists(name) && machines.isRunning(name, TeskEngineLogger::shared()))
        return "The specified vm '" + name + "' is running and could not be deleted.";
    return std::nullopt;
}

// Works in two passes: the first judges the names, the second sends one request for each accepted
// name. With a, b and c where b is running and --force is absent, b is reported on standard error,
// a and c are requested, and the command ends with status 1. An exception from a request ends the
// second pass, so later names are not requested.
void runDelete(const EngineLayout& layout, const DeleteArguments& args) {
    std::vector<std::string> validVMs;
    bool skipped = false;
    for (const auto& name : args.vmNames) {
        // With --force no local check runs: the empty optional counts as acceptance, so a running
        // or unknown name goes to the service, which receives the force flag as well.
        auto refusal = args.force ? std::nullopt : deleteRefusal(layout, name);
        if (!refusal) {
            validVMs.push_back(name);
            continue;
        }
        // A skipped name is an error of this command, not a result.
        std::cerr << "Validation failed for VM '" << name << "': " << *refusal << std::endl;
        skipped = true;
    }
    // No deletion starts until the whole list has been judged, so a refusal is printed before the
    // first machine goes.
    for (const auto& name : validVMs) {
        VirtualMachineDeleteRequest request;
        request.set_name(name);
        request.set_force(args.force);
        VirtualMachineService::deleteVM(layout.get(), request);
    }
    // Thrown after the requests, so that skipped names show in the exit status without keeping the
    // accepted ones from being deleted. The reasons are already on standard error.
    if (skipped) throw ExitStatus(1);
}

}  // namespace

void configureStop(CLI::App& vm, Registry& registry) {
    // The parser keeps a reference to this string, and the lambda's copy of the pointer keeps it
    // alive after this function returns. A plain local would be gone by the time the command line
    // is parsed.
    auto name = std::make_shared<std::string>();
    auto* stop = addCommand(vm, registry, "stop", "Stop a running VM",
                            "Gracefully stops the VM and terminates the process. This command may only be used with VMs "
                            "that were started in detached mode.\n");
    stop->add_option("vm-name", *name, "The name of the VM.")->required();
    registry.setUsage(stop, "tesk-engine vm stop <vm-name>");
    // The layout is captured by reference and must still exist when the action runs. Its get() is
    // called inside the action, so registering the command does not ask for it.
    registry.setAction(stop, [name, &layout = registry.layout()] {
        validateDetachedRunning(layout, *name);
        VirtualMachineStopRequest request;
        request.set_name(*name);
        // Just the deadline status is reworded. Other status errors leave through the bare throw
        // as the same exception, with their code intact.
        try {
            VirtualMachineService::stop(layout.get(), request);
        } catch (const RPCStatusError& error) {
            // The server's limit for a runner's answer passed: the bare
            // status would not say which machine, nor that its runner hangs.
            if (error.code() != grpc::StatusCode::DEADLINE_EXCEEDED) throw;
            throw std::runtime_error("The specified vm '" + *name +
                                     "' was not stopped: its runner did not answer in time.");
        }
    });
}

void configureConsole(CLI::App& vm, Registry& registry) {
    auto name = std::make_shared<std::string>();
    auto* console = addCommand(vm, registry, "console", "Toggle the graphical console window for a running VM",
                               "Opens the graphical console in a UI window. If the graphical console is already open, "
                               "the window will be hidden.\n"
                               "This command may only be used with VMs that were started in detached mode. The "
                               "graphical console must be enabled.\n");
    console->add_option("vm-name", *name, "The name of the VM.")->required();
    registry.setUsage(console, "tesk-engine vm console <vm-name>");
    // The request carries the name and nothing about the window, so whether it opens or hides is
    // not decided on this side.
    registry.setAction(console, [name, &layout = registry.layout()] {
        validateDetachedRunning(layout, *name);
        VirtualMachineConsoleRequest request;
        request.set_name(*name);
        VirtualMachineService::console(layout.get(), request);
    });
}

void configureEdit(CLI::App& vm, Registry& registry) {
    auto args = std::make_shared<EditArguments>();
    auto* edit = addCommand(vm, registry, "edit", "Edit the saved runtime configuration values for a VM");
    edit->add_option("vm-name", args->vmName, "The name of the VM.")->required();
    args->editOptions.addTo(*edit);
    args->commonOptions.addTo(*edit);
    registry.setUsage(edit, "tesk-engine vm edit <vm-name> [<options>]");
    registry.setAction(edit, [args, &layout = registry.layout()] { runEdit(layout, *args); });
}

void configureSave(CLI::App& vm, Registry& registry) {
    auto vmName = std::make_shared<std::string>();
    auto imageName = std::make_shared<std::string>();
    // The explicit std::string makes the first operand a string, so the + joins text even if
    // nameMatch is a plain character array.
    auto* save = addCommand(vm, registry, "save", "Save an image from a virtual machine",
                            std::string("Save a new image from an existing virtual machine to the local image store.\n"
                                        "\n"
                                        "The image name must match the following regular expression: ") +
                                ImageNameComponents::nameMatch + "\n");
    // Positionals are filled in the order they are added, so the machine name has to be registered
    // before the image name.
    save->add_option("vm-name", *vmName, "The name of the VM.")->required();
    save->add_option("image-name", *imageName, "The name of the image.")->required();
    registry.setUsage(save, "tesk-engine vm save <vm-name> <image-name>");
    registry.setAction(save, [vmName, imageName, &layout = registry.layout()] {
        VirtualMachineSaveRequest request;
        request.set_vm_name(*vmName);
        request.set_image_name(*imageName);
        VirtualMachineService::save(layout.get(), request);
        std::cout << "The image '" << *imageName << "' for VM '" << *vmName << "' has been successfully saved."
                  << std::endl;
    });
}

void configureClone(CLI::App& vm, Registry& registry) {
    auto args = std::make_shared<CloneArguments>();
    auto* clone = addCommand(vm, registry, "clone", "Clone a VM with the provided <vm-name>");
    clone->add_flag("--reuse-machine-id", args->reuseMachineID, "Reuse machine ID from source VM for the cloned VM");
    // The source must be registered before the destination: swapping these two lines would reverse
    // the direction of the clone.
    clone->add_option("source-vm-name", args->sourceVmName, "The name of the VM to clone")->required();
    clone->add_option("destination-vm-name", args->destinationVmName, "The name of the cloned VM")->required();
    registry.setUsage(clone, "tesk-engine vm clone [--reuse-machine-id] <source-vm-name> <destination-vm-name>");
    registry.setAction(clone, [args, &layout = registry.layout()] { runClone(layout, *args); });
}

void configureDelete(CLI::App& vm, Registry& registry) {
    auto args = std::make_shared<DeleteArguments>();
    auto* del = addCommand(vm, registry, "delete", "Delete stopped VMs with the provided space-separated names <vm1> <vm2>",
                           "    CAUTION: This operation cannot be undone. You will not be able to restore any data "
                           "from the VMs.\n");
    // The names close the command line, so the flag goes before them, as in `delete --force a b`.
    del->positionals_at_end();
    del->add_flag("-f,--force", args->force, "Force delete one or more VMs.");
    // A vector option takes several values, and required() turns an empty list into a parse error,
    // so runDelete gets at least one name.
    del->add_option("vm-names", args->vmNames, "The names of the stopped VMs to delete")->required();
    registry.setUsage(del, "tesk-engine vm delete [--force] <vm-names> ...");
    registry.setAction(del, [args, &layout = registry.layout()] { runDelete(layout, *args); });
}

}  // namespace tesk::cli::Command::VMCommands
