/*
 * Asks the service for its machines and prints them as a table or in another chosen format. Each
 * answer item is turned into a details record, the records are filtered by the names given, and
 * the format then decides which fields the renderer gets. The service is always asked for the
 * whole list; the choice by name is made here, on the client's side.
 */
#include <iostream>
#include <set>

#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Command/VM/VMCommands.hpp"
#include "TeskEngine/Formatter/OutputFormat.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineCore/VM/VMDetails.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"

namespace tesk::cli::Command::VMCommands {

namespace {

struct ListArguments {
    std::vector<std::string> vmNames;
    // This default is also what the help text shows, since capture_default_str reads it when the
    // option is added.
    std::string output = "table";
};

VMDetails details(const MachineStore& machines, const VirtualMachineListItem& item) {
    std::optional<std::string> metadata;
    // An unset field stays an empty optional, which keeps it apart from metadata that is set but
    // empty.
    if (item.has_metadata()) metadata = item.metadata();
    // Only what the listing shows is taken from the item.
    VMRuntimeConfiguration config(item.name(), 40, item.cpu(), static_cast<uint64_t>(std::max(0, item.memory())),
                                  "default", std::nullopt, metadata, false, item.display_width(),
                                  item.display_height(), item.display_d_p_i(), false, false, {}, item.mac_address(),
                                  std::nullopt, std::nullopt, machines.vmDataDirURL(item.name()));
    return VMDetails(item.name(), item.state(), config, item.ip());
}

void runList(const GlobalConfig& layout, const ListArguments& args) {
    // The option's own check already limits the text to known formats; the table is the fallback
    // should a value not map to one.
    auto format = outputFormatFromRawValue(args.output).value_or(OutputFormat::table);
    auto response = VirtualMachineService::list(layout, VirtualMachineListRequest());
    std::vector<VMDetails> records;
    const MachineStore machines(layout);
    for (const auto& item : response.list()) records.push_back(details(machines, item));
    if (!args.vmNames.empty()) {
        // A set makes a name that was typed twice count once. The result keeps the order of the
        // service's answer, not the order of the arguments.
        std::set<std::string> requested(args.vmNames.begin(), args.vmNames.end());
        std::vector<VMDetails> kept;
        for (auto& record : records)
            if (requested.count(record.name)) kept.push_back(std::move(record));
        // Only a complete miss is an error. Asking for a and b when a and c exist prints a alone;
        // when neither exists the message lists [a, b].
        if (kept.empty()) {
            std::string names;
            for (const auto& name : args.vmNames) names += (names.empty() ? "" : ", ") + name;
            throw CLIValidationError("No vm with names: [" + names + "] found");
        }
        records = std::move(kept);
    }
    // Left unset for formats other than table and wide, so no selection of fields is handed to the
    // renderer.
    std::optional<std::vector<std::string>> fields;
    if (format == OutputFormat::table) fields = std::vector<std::string>{"name", "state", "cpu", "memory", "ip"};
    if (format == OutputFormat::wide)
        fields = std::vector<std::string>{"name",          "state",      "cpu",       "memory",   "ip",
                                          "displayWidth", "displayHeight", "displayDPI", "macAddress"};
    std::cout << renderList(format, records, fields) << "\n" << std::flush;
}

}  // namespace

void configureList(CLI::App& vm, Registry& registry) {
    auto args = std::make_shared<ListArguments>();
    auto* list = addCommand(vm, registry, "list", "Show detailed information for VMs",
                            "Displays VM configuration data for specified VMs or all VMs if none are specified.\n"
                            "\n"
                            "If VM names are provided, displays information only for those VMs.\n"
                            "If no VM names are provided, lists all VMs.\n"
                            "\n"
                            "If '--output' is not set, prints the information in a table format with a limited set of values.\n"
                            "Setting the output format to 'wide' or 'json' will provide all available values.\n");
    // Every word after the first name is a name, dashed ones included.
    list->positionals_at_end();
    list->add_option("vm-names", args->vmNames, "The names of the VMs (optional).");
    // A value outside the known formats is refused during parsing, before the service is
    // contacted.
    list->add_option("-o,--output", args->output, "If set, changes the output format of the printed information.")
        ->check(CLI::IsMember(outputFormatRawValues()))
        ->capture_default_str();
    registry.setUsage(list, "tesk-engine vm list [<vm-names> ...] [--output <output>]");
    registry.setAction(list, [args, &layout = registry.layout()] { runList(layout.get(), *args); });
}

}  // namespace tesk::cli::Command::VMCommands
