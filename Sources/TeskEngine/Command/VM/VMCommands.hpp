#pragma once

// The machine commands of the `vm` group, the checks they share and the
// mapping of their option groups to machine settings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "TeskEngine/Command/Command.hpp"
#include "TeskEngineCore/Foundation/MachineName.hpp"
#include "TeskEngineCore/VM/Mount.hpp"
#include "TeskEngineCore/VM/UserVMProperties.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCoreUI/CLI/VMCommonOptions.hpp"
#include "TeskEngineCoreUI/CLI/VMEditableCommonOptions.hpp"

namespace tesk::cli::Command::VMCommands {

// -c/--cpu, -m/--memory and --disk-size of `vm run`, with a new machine's
// defaults.
struct VMRunOptions {
    int64_t cpu = 2;
    uint64_t memory = 4096;  // MB
    uint64_t diskSize = 40;  // GB
    void addTo(CLI::App& app);
};

// The option group of the hidden commands that work on a bundle directly.
struct VMOptions {
    std::string name;
    std::optional<int64_t> cpuCount;
    std::optional<uint64_t> memorySizeMB;
    std::optional<uint64_t> diskSizeGB;
    std::optional<bool> graphicalConsole;
    std::optional<std::string> graphicalConsoleDisplay;
    std::optional<int64_t> displayWidth;
    std::optional<int64_t> displayHeight;
    std::optional<bool> dynamicResolution;
    std::optional<int64_t> displayDPI;
    std::optional<bool> serialConsole;
    std::optional<uint16_t> vncPort;
    std::optional<std::string> macAddress;
    std::optional<bool> bootMacOSRecovery;
    std::optional<std::string> restoreImage;
    std::optional<std::string> vmMetadata;

    void addTo(CLI::App& app);
    // Only the MAC address is checked; CLIValidationError.
    void validate() const;
};

struct OptionsMapper {
    // A new machine's configuration in the layout's data directory, in memory
    // only.
    static VMRuntimeConfiguration mapVMRunOptionsToRuntimeConfig(const GlobalConfig& layout, const std::string& name,
                                                                 const VMRunOptions& options,
                                                                 const VMEditableCommonOptions& editableOptions,
                                                                 const VMCommonOptions& commonOptions,
                                                                 const std::vector<Mount>& mounts);
    // The console is enabled unless --graphical-console false. It is a
    // setting of one run, never stored, so the omitted option loses nothing.
    static UserVMProperties mapVMOptionsToUserProperties(const VMOptions& options);
};

// Usage errors (CLIValidationError) for values no machine can take.
void validateVMOptions(std::optional<int64_t> cpu, std::optional<uint64_t> memory,
                       const std::optional<std::string>& macAddress, const std::optional<std::string>& metadata);
// The host offers a bridgeable interface of exactly that identifier.
bool validateBridgeInterface(const std::string& interfaceName);
// Dynamic resolution needs a host of macOS 14 or later.
bool hostSupportsDynamicResolution();

// A byte count as the disk listing shows it ("40 GB", "Zero KB").
std::string formatByteCount(uint64_t bytes);

// The messages several commands share.
std::string notFoundMessage(const std::string& name);
std::string brokenMessage(const std::string& name);

// The subcommands, each added to the group in the help's order.
void configureRun(CLI::App& vm, Registry& registry);
void configureList(CLI::App& vm, Registry& registry);
void configureUpdateConfiguration(CLI::App& vm, Registry& registry);
void configureDelete(CLI::App& vm, Registry& registry);
void configureStart(CLI::App& vm, Registry& registry);
void configureStop(CLI::App& vm, Registry& registry);
void configureConsole(CLI::App& vm, Registry& registry);
void configureInit(CLI::App& vm, Registry& registry);
void configureAddDisk(CLI::App& vm, Registry& registry);
void configureRemoveDisk(CLI::App& vm, Registry& registry);
void configureListDisks(CLI::App& vm, Registry& registry);
void configureClone(CLI::App& vm, Registry& registry);
void configureInstall(CLI::App& vm, Registry& registry);
void configureSave(CLI::App& vm, Registry& registry);
void configureEdit(CLI::App& vm, Registry& registry);
void configureResize(CLI::App& vm, Registry& registry);

// A subcommand with the group's help flags; hidden ones parse and run but
// stay out of the group's help.
CLI::App* addCommand(CLI::App& vm, Registry& registry, const std::string& name, const std::string& abstract,
                     const std::string& discussion = {}, bool hidden = false);

}  // namespace tesk::cli::Command::VMCommands
