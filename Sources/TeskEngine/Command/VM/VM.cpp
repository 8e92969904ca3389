/*
 * Builds the `vm` command group and holds the helpers its subcommands share: messages, value
 * checks, host queries and the option mapping for a new machine. Numbers are read from text into
 * 64-bit fields by VMRunOptions, and validateVMOptions holds such values against MachineLimits.
 * The mapper then copies them into a VMRuntimeConfiguration without a check of its own, so
 * validation belongs before it.
 */
#include <climits>

#include "Platform/Virtualization/VZMACAddress.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZVirtualMachineConfiguration.hpp"
#include "TeskEngine/Command/VM/VMCommands.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineCore/Foundation/Base64.hpp"
#include "TeskEngineCore/VM/MachineLimits.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"

namespace tesk::cli::Command {

void VM::configure(CLI::App& parent, Registry& registry) {
    using namespace VMCommands;
    auto* vm = parent.add_subcommand("vm", "Manage and interact with Tesk Virtual Machines using a variety of subcommands.");
    vm->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(vm,
                           "The `vm` command provides various options for controlling virtual machines in the Tesk environment.\n"
                           "Subcommands allow you to run, list, start, stop, and configure virtual machines. You can also manage\n"
                           "VM resources such as disks and perform actions like cloning or resizing.\n");
    // The help lists the subcommands in the order they are added, so moving a call here moves its
    // entry.
    configureRun(*vm, registry);
    configureList(*vm, registry);
    configureUpdateConfiguration(*vm, registry);
    configureDelete(*vm, registry);
    configureStart(*vm, registry);
    configureStop(*vm, registry);
    configureConsole(*vm, registry);
    configureInit(*vm, registry);
    configureAddDisk(*vm, registry);
    configureRemoveDisk(*vm, registry);
    configureListDisks(*vm, registry);
    configureClone(*vm, registry);
    configureInstall(*vm, registry);
    configureSave(*vm, registry);
    configureEdit(*vm, registry);
    configureResize(*vm, registry);
}

namespace VMCommands {

// The parent app owns the returned command; callers add options through the pointer and must not
// delete it.
CLI::App* addCommand(CLI::App& vm, Registry& registry, const std::string& name, const std::string& abstract,
                     const std::string& discussion, bool hidden) {
    auto* command = vm.add_subcommand(name, abstract);
    command->set_help_flag("-h,--help", "Show help information.");
    // Commands such as edit, clone and start pass no discussion, and then none is registered.
    if (!discussion.empty()) registry.setDiscussion(command, discussion);
    // A subcommand without a group stays out of its parent's help.
    if (hidden) command->group("");
    return command;
}

std::string notFoundMessage(const std::string& name) {
    return "The provided vm '" + name + "' could not be found. Please provide the name of an existing vm.";
}

std::string brokenMessage(const std::string& name) { return "The provided vm '" + name + "' is broken."; }

// An absent value passes untested, which lets edit hand over just what the user gave. The first
// bad value throws, in the order cpu, memory, MAC address, metadata, so one message appears even
// if several are wrong.
void validateVMOptions(std::optional<int64_t> cpu, std::optional<uint64_t> memory,
                       const std::optional<std::string>& macAddress, const std::optional<std::string>& metadata) {
    if (cpu) {
        // The limits work on 32 bits, so the range is tested before the cast. Without it
        // 4294967298, which is 2^32 + 2, would narrow to 2 and be judged as two cores. The ||
        // below keeps the cast from running when the value does not fit.
        bool fits = *cpu >= INT32_MIN && *cpu <= INT32_MAX;
        if (!fits || !MachineLimits::isValidCPU(static_cast<int32_t>(*cpu)))
            throw CLIValidationError("CPU core count must be between " + std::to_string(MachineLimits::minCPU()) +
                                     " and " + std::to_string(MachineLimits::maxCPU()));
    }
    if (memory) {
        // The value is unsigned, so an upper bound is enough. 4294971392, which is 2^32 + 4096,
        // would otherwise narrow to 4096 and be judged as an ordinary size.
        bool fits = *memory <= static_cast<uint64_t>(INT32_MAX);
        if (!fits || !MachineLimits::isValidMemory(static_cast<int32_t>(*memory)))
            throw CLIValidationError("Memory size must be between " + std::to_string(MachineLimits::minMemory()) +
                                     " and " + std::to_string(MachineLimits::maxMemory()));
    }
    if (macAddress && !MachineLimits::isValidMacAddress(*macAddress))
        throw CLIValidationError("Invalid MAC address: " + *macAddress);
    if (metadata && !isBase64(*metadata)) throw CLIValidationError("Metadata is not a valid base64 encoded string");
}

// The host's interfaces are asked for on each call and compared as exact strings, so en0 does not
// match EN0. A host that offers none gives false.
bool validateBridgeInterface(const std::string& interfaceName) {
    for (const auto& interface : platform::VZBridgedNetworkInterface::networkInterfaces())
        if (interface.identifier() == interfaceName) return true;
    return false;
}

// The comparison includes the bound, so 14.0.0 itself qualifies.
bool hostSupportsDynamicResolution() {
    return platform::VZSettings::current().hostPlatformVersion >= platform::VZSettings::Version{14, 0, 0};
}

// The callbacks write through this, so the object must stay at its address until parsing is done.
// An omitted option runs no callback and leaves the member's initial value. default_str sets the
// text for the help, so 2, 4096 and 40 have to be kept equal to those initial values by hand.
void VMRunOptions::addTo(CLI::App& app) {
    using namespace OptionSupport;
    // Through the decimal readers: the parser's own would take 010 as 8.
    app.add_option_function<std::string>(
           "-c,--cpu",
           [this](const std::string& text) {
               // This step tests the form of the text, not the range: 0 is read as a number and
               // left to a check such as validateVMOptions. Unreadable text raises the parser's
               // own CLI::ValidationError, a different type from CLIValidationError.
               auto value = parseDecimalSigned(text);
               if (!value) throw CLI::ValidationError("--cpu", "Value " + text + " is not a valid integer");
               cpu = *value;
           },
           "The number of CPU cores for the vm.")
        ->type_name("<cpu>")
        ->default_str("2");
    app.add_option_function<std::string>(
           "-m,--memory",
           [this](const std::string& text) {
               auto value = parseDecimalUnsigned(text);
               if (!value) throw CLI::ValidationError("--memory", "Value " + text + " is not a valid integer");
               memory = *value;
           },
           "The number of megabytes of memory for the vm.")
        ->type_name("<memory>")
        ->default_str("4096");
    app.add_option_function<std::string>(
           "--disk-size",
           [this](const std::string& text) {
               auto value = parseDecimalUnsigned(text);
               if (!value) throw CLI::ValidationError("--disk-size", "Value " + text + " is not a valid integer");
               diskSize = *value;
           },
           "The size of the vm disk in gigabytes. Applicable only when the source is an IPSW file.")
        ->type_name("<disk-size>")
        ->default_str("40");
}

VMRuntimeConfiguration OptionsMapper::mapVMRunOptionsToRuntimeConfig(const GlobalConfig& layout,
                                                                     const std::string& name,
                                                                     const VMRunOptions& options,
                                                                     const VMEditableCommonOptions& editableOptions,
                                                                     const VMCommonOptions& commonOptions,
                                                                     const std::vector<Mount>& mounts) {
    // The arguments are matched by position and many are plain numbers that convert into one
    // another, so two swapped ones could still compile. Disk size comes before cpu and memory
    // here, unlike in VMRunOptions. The display fallbacks apply one by one: a width of 2560 given
    // alone yields 2560 by 1080 at 96.
    return VMRuntimeConfiguration(name, options.diskSize, options.cpu, options.memory, "default", std::nullopt,
                                  editableOptions.metadata, commonOptions.disableGraphicalConsole,
                                  editableOptions.displayWidth.value_or(1920),
                                  editableOptions.displayHeight.value_or(1080), editableOptions.displayDPI.value_or(96),
                                  commonOptions.enableDynamicResolution, commonOptions.recovery, mounts,
                                  editableOptions.macAddress, commonOptions.vncPort, commonOptions.netInterface,
                                  MachineStore(layout).vmDataDirURL(name));
}

}  // namespace VMCommands

}  // namespace tesk::cli::Command
