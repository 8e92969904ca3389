/*
 * Defines the disk commands of a machine: attach, detach, list, and a space check before a resize.
 * Each configure function binds options to a shared argument object, and the registered action
 * reads that object after parsing. The three disk commands go through requireMachine, which checks
 * the name before the layout is resolved, and then work through the store it returns. The resize
 * command makes its own checks and reports them as validation errors.
 */
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "TeskEngine/Command/VM/VMCommands.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngine/Util/URL+Attributes.hpp"
#include "TeskEngineCore/Image/ResizeSpaceCheck.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"

namespace tesk::cli::Command::VMCommands {

namespace {

// In gigabytes, as the option is; it must agree with the 40GB named in the help texts below.
constexpr uint64_t defaultDiskSizeGB = 40;
// 5 GiB, or 5368709120 bytes. The ull suffix is needed because the product does not fit a 32-bit
// int.
constexpr uint64_t resizeBufferBytes = 5ull << 30;

const char* deprecationWarning =
    "Warning: This command is deprecated and will be removed in a future version of Tesk Engine.\n\n";

// The machine's name and the disk's name stay single entries of the data
// directory and of the bundle. A link at the name is refused by the store
// before anything is printed or made.
// Returns the call's machine store; the layout is resolved only for a valid name.
MachineStore requireMachine(const EngineLayout& layout, const std::string& name) {
    // A malformed name and a missing machine give the same message. The check comes first so that
    // a name with path parts never reaches the store.
    if (!VMUtil::isValidVMName(name)) throw std::runtime_error(notFoundMessage(name));
    MachineStore machines(layout.get());
    // The opened bundle is only tested and then let go; callers get the store and name the machine
    // again in each call.
    if (!machines.openBundle(name)) throw std::runtime_error(notFoundMessage(name));
    return machines;
}

void requireDiskName(const std::string& diskName) {
    if (!VMUtil::isValidDiskName(diskName))
        throw std::runtime_error("The disk name '" + diskName + "' is not valid.");
}

// The size is optional so that an option left out can be told from a number that was typed.
struct AddDiskArguments {
    std::string name;
    std::string diskName;
    std::optional<uint64_t> diskSizeGB;
};

struct RemoveDiskArguments {
    std::string name;
    std::string diskName;
};

struct ResizeArguments {
    std::string vmName;
    bool ensureSpace = false;
    std::optional<uint64_t> newImageSize;
};

}  // namespace

// Byte counts in the binary style of the platform's formatter: "1 byte",
// "512 bytes", "4 KB", "1.5 MB", "40 GB"; zero is "Zero KB".
std::string formatByteCount(uint64_t bytes) {
    // Zero, one and sizes below 1024 are answered before the division, so the loop starts with at
    // least 1 KB.
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Divides until the value is below 1024 or the last unit is reached. 42949672960 bytes start
    // as 41943040 KB, become 40960 MB and end as 40 GB. The largest 64-bit count is about 16 EB,
    // so the table covers every input.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    // KB without a fraction, MB with one digit, larger units with two.
    int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char text[64];
    // Rounding happens here, after the unit is chosen: 1572864 bytes give "1.5" with MB, while
    // 1536 bytes give "2" with KB because that unit has no fraction.
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    std::string number = text;
    // Zeros are stripped only behind a decimal point, so "40.00" becomes "40" but a plain "40" in
    // KB keeps its zero.
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        // When all the decimals were zeros the point is left at the end and has to go too.
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

void configureAddDisk(CLI::App& vm, Registry& registry) {
    // Shared because parsing writes into these fields after this function has returned; the
    // action's copy of the pointer keeps them alive.
    auto args = std::make_shared<AddDiskArguments>();
    auto* command = addCommand(vm, registry, "add-disk", "Attach a new disk to a virtual machine.",
                               std::string(deprecationWarning) +
                                   "Use this command to attach a new disk to a specified virtual machine.\n"
                                   "The disk size can be specified or a default size of 40GB will be used.\n",
                               true);
    command->add_option("--name", args->name, "Name of the virtual machine to which the disk will be attached.")
        ->required()
        ->type_name("<name>");
    command->add_option("--disk-name", args->diskName, "Name of the disk to be attached.")
        ->required()
        ->type_name("<disk-name>");
    OptionSupport::addUnsigned(*command, "--disk-size-gb", args->diskSizeGB,
                               "Size of the disk in GB. If not specified, the default size is 40GB.");
    // The layout is captured by reference and resolved only when the action runs, so the
    // registry's layout must outlive the action.
    registry.setAction(command, [args, &layout = registry.layout()] {
        // The machine is checked before the disk name, so when both are wrong the machine is the
        // one reported.
        const MachineStore machines = requireMachine(layout, args->name);
        requireDiskName(args->diskName);
        // The default applies only when the option was left out; a number that was given goes on
        // as it is.
        machines.addDisk(args->name, args->diskName, args->diskSizeGB.value_or(defaultDiskSizeGB));
    });
}

void configureRemoveDisk(CLI::App& vm, Registry& registry) {
    auto args = std::make_shared<RemoveDiskArguments>();
    auto* command = addCommand(vm, registry, "remove-disk", "Detach a disk from a virtual machine.",
                               std::string(deprecationWarning) +
                                   "Use the `remove-disk` command to detach a specified disk from a virtual machine.\n"
                                   "This command requires the name of the virtual machine and the name of the disk to be removed.\n"
                                   "Ensure that the disk is not currently in use before removing it.\n",
                               true);
    command->add_option("-n,--name", args->name, "The name of the virtual machine from which the disk will be removed.")
        ->required()
        ->type_name("<name>");
    command->add_option("-d,--disk-name", args->diskName, "The name of the attached disk to be removed.")
        ->required()
        ->type_name("<disk-name>");
    registry.setAction(command, [args, &layout = registry.layout()] {
        const MachineStore machines = requireMachine(layout, args->name);
        // The disk name is checked before the removal, so a name that is not a single entry never
        // reaches removeDisk.
        requireDiskName(args->diskName);
        machines.removeDisk(args->name, args->diskName);
    });
}

void configureListDisks(CLI::App& vm, Registry& registry) {
    auto name = std::make_shared<std::string>();
    auto* command = addCommand(
        vm, registry, "list-disks", "List all attached disks for a specified virtual machine (VM) by name.",
        std::string(deprecationWarning) +
            "The `list-disks` command provides detailed information about all disks currently attached to a specific virtual machine.\n"
            "By specifying the name of the VM, the command retrieves a list of attached disks and displays each disk's name and size.\n"
            "This is useful for monitoring the storage resources allocated to a VM, especially in scenarios where multiple disks are used.\n",
        true);
    command->add_option("--name", *name,
                        "Specify the name of the virtual machine for which the attached disks will be listed.")
        ->required()
        ->type_name("<name>");
    registry.setAction(command, [name, &layout = registry.layout()] {
        const MachineStore machines = requireMachine(layout, *name);
        const std::string header = "Disks for VM : " + *name;
        std::cout << header << "\n" << std::endl;
        // As long as the header, so the rule under each disk lines up with it: "Disks for VM :
        // dev" gives 18 dashes.
        const std::string separator(header.size(), '-');
        for (const auto& disk : machines.getAttachedDisks(*name)) {
            std::cout << "Name: " << disk.filename().string() << "\n";
            // Stays 0 when the attributes cannot be read, so such a disk is still listed, with
            // "Zero KB", and the loop goes on.
            uint64_t size = 0;
            if (auto attrs = attributes(disk)) size = attrs->size;
            std::cout << "Size: " << formatByteCount(size) << "\n" << separator << std::endl;
        }
    });
}

void configureResize(CLI::App& vm, Registry& registry) {
    auto args = std::make_shared<ResizeArguments>();
    auto* command = addCommand(
        vm, registry, "resize", "Manage disk space to ensure sufficient space is available for resizing a virtual machine (VM).",
        "The `resize` command checks and ensures that there is enough disk space available for resizing a specified virtual machine.\n"
        "It validates the VM's existence and verifies that the requested new size is a positive value.\n"
        "The command ensures that sufficient space is available before the resizing process can begin.\n",
        true);
    command->add_option("vm-name", args->vmName, "The name of the virtual machine to check for available space.")
        ->required()
        ->type_name("");
    command->add_flag("-e,--ensure-space", args->ensureSpace, "Ensure sufficient space is available before resizing.");
    OptionSupport::addUnsigned(*command, "-n,--new-image-size", args->newImageSize,
                               "The new desired size for the VM's disk in gigabytes.")
        ->required();
    // The machine user is captured by reference, so the value it has when the action runs is used,
    // not the one it had during setup.
    registry.setAction(command, [args, &layout = registry.layout(), &machineUser = registry.machineUser()] {
        const auto& name = args->vmName;
        // The flag is mandatory in practice: this command only checks space and changes no disk.
        if (!args->ensureSpace) throw CLIValidationError("Currently, the resize command works only with --ensure-space");
        if (!VMUtil::isValidVMName(name)) throw CLIValidationError("The VM '" + name + "' does not exist");
        const MachineStore machines(layout.get());
        if (!VMUtil::isValidVMDataDir(machines.vmDataDirURL(name)))
            throw CLIValidationError("The VM '" + name + "' does not exist");
        // The pointer-like access needs no test because the option is required, but zero is still
        // a number the parser may deliver.
        if (*args->newImageSize == 0) throw CLIValidationError("The new image size must be a positive integer.");
        // The size is passed in gigabytes while the buffer is in bytes. A normal return is the
        // success case; nothing is printed here.
        checkResizeSpace(layout.get(), machines.vmDataDirURL(name), *args->newImageSize,
                         resizeBufferBytes, machineUser);
    });
}

}  // namespace tesk::cli::Command::VMCommands
