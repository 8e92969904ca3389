/*
 * Declares the command-line options of a virtual machine, maps them to user properties and runs
 * the update-configuration command. Parsing fills a VMOptions whose optional fields stay empty
 * when a flag is not given, so the later steps can tell "not given" from a given value. The
 * command then validates, brings the stored configuration into a readable state under the right
 * name, merges the overrides into it and saves the result. The checks come before the first file
 * access, so a bad MAC address or name leaves the disk untouched.
 */
#include <iostream>

#include "Platform/Virtualization/VZMACAddress.hpp"
#include "TeskEngine/Command/VM/VMCommands.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/PathChecks.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"
#include "TeskEngineCore/VM/VMPropertiesHandler.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineCore/VM/VirtualMachineConfiguration.hpp"
#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"

namespace fs = std::filesystem;

namespace tesk::cli::Command::VMCommands {

namespace {

// A value word the parser reads as a Boolean.
CLI::Option* addBoolean(CLI::App& app, const std::string& names, std::optional<bool>& field, const std::string& help) {
    // The flag needs a word after it: "--serial-console true" sets the field, while "yes" or
    // "True" is a parse error. The field is captured by reference, so the options object must
    // outlive the parse. The help label comes from cutting the first two characters, which turns
    // "--serial-console" into "<serial-console>"; names must therefore be a single long option.
    return app
        .add_option_function<std::string>(
            names,
            [&field, names](const std::string& text) {
                if (text == "true")
                    field = true;
                else if (text == "false")
                    field = false;
                else
                    throw CLI::ValidationError(names, "Value " + text + " is not a Boolean (true or false)");
            },
            help)
        ->type_name("<" + names.substr(2) + ">");
}

}  // namespace

// The callbacks registered here keep references to this object's fields, or this itself, so the
// object must stay at its address for as long as the app may parse.
void VMOptions::addTo(CLI::App& app) {
    using namespace OptionSupport;
    app.add_option("--name", name, "Virtual machine Name")->required()->type_name("<name>");
    addSigned(app, "--cpu-count", cpuCount, "CPU Core count for vm. (Default: 2");
    addUnsigned(app, "--memory-size-mb", memorySizeMB, "Memory Size in MB. (Default: 4096)");
    addUnsigned(app, "--disk-size-gb", diskSizeGB, "Disk Size in GB. (Default: 40");
    addBoolean(app, "--graphical-console", graphicalConsole,
               "Enable a graphical display console to the vm on the host OS. (Default: False)");
    // --graphical-console-display, --serial-console and --vnc-port are
    // parsed and shown in the help only: no command of this group reads them.
    addText(app, "--graphical-console-display", graphicalConsoleDisplay,
            "Launch graphical display in chromeless fullscreen mode on a specific display. (Default: nil)");
    addSigned(app, "--display-width", displayWidth, "Graphical console window display width in pixels. (Default: 1920");
    addSigned(app, "--display-height", displayHeight,
              "Graphical console window display height in pixels. (Default: 1080");
    // The pair sets one value; the later flag on the command line wins.
    app.add_flag_callback("--enable-dynamic-resolution", [this] { dynamicResolution = true; },
                          "Automatically configure the display to fit the window.")
        ->trigger_on_parse();
    // trigger_on_parse runs each callback as its flag is met. Without it CLI11 runs callbacks
    // after parsing in the order the options were added, and this one would win over an enable
    // given later on the command line.
    app.add_flag_callback("--disable-dynamic-resolution", [this] { dynamicResolution = false; },
                          "Automatically configure the display to fit the window.")
        ->trigger_on_parse();
    addSigned(app, "--display-dpi", displayDPI, "Graphical console display density in pixels. (Default: 96)");
    addBoolean(app, "--serial-console", serialConsole, "Attach stdin and stdout to vm serial console. (Default: False) ");
    addUnsigned16(app, "--vnc-port", vncPort, "The port where the VNC server will be started (Default: 0) ");
    addText(app, "--mac-address", macAddress, "The custom MAC address for the vm to use (Default: <random>) ");
    addBoolean(app, "--boot-mac-os-recovery", bootMacOSRecovery, "Boot the macOS in recovery mode. (Default: False) ");
    addText(app, "--restore-image", restoreImage, "macOS Restore image path ie. a path to an .ipsw file");
    addText(app, "--vm-metadata", vmMetadata, "Virtual machine metadata JSON object to be provided to the vm");
}

// Checks just the MAC address, and an absent one passes. The machine name is checked by the action
// itself.
void VMOptions::validate() const {
    if (macAddress && !platform::VZMACAddress::fromString(*macAddress))
        throw CLIValidationError("MAC address not in the required format: XX:XX:XX:XX:XX:XX!");
}

UserVMProperties OptionsMapper::mapVMOptionsToUserProperties(const VMOptions& options) {
    UserVMProperties properties;
    properties.cpu = options.cpuCount;
    properties.memory = options.memorySizeMB;
    // Comparing an empty optional with false yields false, so the console is disabled only by an
    // explicit "--graphical-console false"; a missing flag and "true" both leave it enabled.
    properties.disableGraphicalConsole = options.graphicalConsole == false;
    properties.displayWidth = options.displayWidth;
    properties.displayHeight = options.displayHeight;
    properties.displayDPI = options.displayDPI;
    properties.dynamicResolution = options.dynamicResolution;
    properties.macAddress = options.macAddress;
    properties.recovery = options.bootMacOSRecovery;
    properties.metadata = options.vmMetadata;
    properties.diskSizeGB = options.diskSizeGB;
    properties.restoreImage = options.restoreImage;
    return properties;
}

void configureUpdateConfiguration(CLI::App& vm, Registry& registry) {
    // Shared because the action runs after this function has returned: the lambda's copy of the
    // pointer keeps the parsed fields alive.
    auto options = std::make_shared<VMOptions>();
    auto* command = addCommand(
        vm, registry, "update-configuration",
        "Update VM configuration with options such as CPU, Memory and display resolutions",
        "Update the configuration of an existing VM with new options such as CPU, Memory, and display resolutions",
        true);
    options->addTo(*command);
    // The layout is captured as a reference and read with get() when the action runs, not when the
    // command is registered. The registry must therefore outlive the action.
    registry.setAction(command, [options, &engine = registry.layout()] {
        options->validate();
        UserVMProperties overrides = OptionsMapper::mapVMOptionsToUserProperties(*options);
        // The name becomes a directory below the data directory.
        if (!VMUtil::isValidVMName(options->name)) throw CLIValidationError(invalidMachineNameMessage(options->name));
        const GlobalConfig& layout = engine.get();
        // The store's way to the bundle, which refuses a link at the name.
        const fs::path bundle = MachineStore(layout).vmDataDirURL(options->name);
        const fs::path configFile = bundle / VMBundle::configFileName;
        // Starting values that a successful read replaces as a whole; they are saved as they stand
        // when the bundle has no configuration file.
        VMRuntimeConfiguration configuration(options->name, bundle);
        if (pathExists(configFile.string())) {
            try {
                configuration = VMRuntimeConfiguration::read(configFile);
            } catch (const std::exception&) {
                // A file that can't be read as the current format is taken for the legacy one,
                // converted, and read again from the same path. The second read is outside the
                // try, so if it fails too the command ends with that error and no override is
                // applied.
                VMMigration::convertLegacyImageConfigToRuntimeConfig(options->name, bundle);
                configuration = VMRuntimeConfiguration::read(configFile);
            }
        } else {
            // The directory has to exist before save() can put a file into it.
            fs::create_directories(configuration.vmDataDirURL);
            configuration.save();
        }
        // The name given on the command line wins over the one in the file: a configuration that
        // says "a" in the bundle reached as "b" is rewritten with the name "b" and this bundle's
        // path.
        if (configuration.name != options->name) {
            configuration.name = options->name;
            configuration.vmDataDirURL = bundle;
            configuration.save();
        }
        // This call gets the layout, the name and the overrides, but not the configuration object
        // above. The repairs made so far are therefore saved before it and not just kept in
        // memory.
        auto [merged, metadata] = VMPropertiesHandler::interpolateUserProps(layout, options->name, overrides);
        VirtualMachineConfiguration::createVMDataDir(merged, metadata);
        // Saved last: if preparing the data directory throws, the merged settings are not written
        // here.
        merged.save();
    });
}

}  // namespace tesk::cli::Command::VMCommands
