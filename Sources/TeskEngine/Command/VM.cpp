/*
 * Adds the `vm` group to the parent command with its own help flag, and registers its long
 * description under the new command's pointer, which is the key the help formatter uses to find
 * it.
 */
#include "TeskEngine/Command/Command.hpp"

namespace tesk::Command {

void VM::configure(CLI::App& parent, Registry& registry) {
    auto* vm = parent.add_subcommand("vm", "Manage and interact with Tesk Virtual Machines using a variety of subcommands.");
    vm->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(vm,
                           "The `vm` command provides various options for controlling virtual machines in the Tesk environment.\n"
                           "Subcommands allow you to run, list, start, stop, and configure virtual machines. You can also manage\n"
                           "VM resources such as disks and perform actions like cloning or resizing.\n");
}

}  // namespace tesk::Command
