/*
 * Carries the choices for one start between a configuration, the user's overrides and a log-style
 * text. of() takes them out of a configuration, overrides() turns them into the form
 * VMPropertiesHandler merges, and resolveStart() runs the whole path: convert the bundle if
 * needed, parse the mounts, merge. Mounts travel as text here and become Mount values only in
 * resolveStart().
 */
#include "TeskEngineCore/VM/VMStartOptions.hpp"

#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"

namespace tesk {

VMStartOptions VMStartOptions::of(const VMRuntimeConfiguration& configuration) {
    VMStartOptions options;
    options.disableGraphicalConsole = configuration.disableGraphicalConsole;
    options.enableDynamicResolution = configuration.dynamicResolution;
    options.recovery = configuration.recovery;
    options.vncPort = configuration.vncPort;
    // Written as source, colon, destination, the text that resolveStart() later hands to
    // Mount::parse: /a and b give "/a:b".
    for (const auto& mount : configuration.mounts) options.mounts.push_back(mount.src + ":" + mount.dest);
    options.netInterface = configuration.netInterface;
    return options;
}

UserVMProperties VMStartOptions::overrides(const std::vector<Mount>& parsedMounts,
                                           const std::vector<std::filesystem::path>& attachedDisks) const {
    UserVMProperties properties;
    properties.disableGraphicalConsole = disableGraphicalConsole;
    // The switches and the mounts are set whatever their value, so in the merge they replace the
    // stored ones, and an empty mount list clears the stored mounts. An unset vncPort or
    // netInterface stays unset and overrides nothing.
    properties.dynamicResolution = enableDynamicResolution;
    properties.recovery = recovery;
    properties.vncPort = vncPort;
    properties.netInterface = netInterface;
    properties.mounts = parsedMounts;
    properties.attachedDisks = attachedDisks;
    return properties;
}

std::string VMStartOptions::description() const {
    std::string text = "disableGraphicalConsole: " + std::string(disableGraphicalConsole ? "true" : "false");
    text += ", enableDynamicResolution: " + std::string(enableDynamicResolution ? "true" : "false");
    text += ", recovery: " + std::string(recovery ? "true" : "false");
    text += ", vncPort: " + (vncPort ? std::to_string(*vncPort) : std::string("nil"));
    text += ", mounts: [";
    // The separator goes before each entry but the first, so two mounts read ["/a:b", "/c:d"] and
    // none read [].
    for (size_t i = 0; i < mounts.size(); ++i) text += (i ? ", \"" : "\"") + mounts[i] + "\"";
    text += "], netInterface: " + (netInterface ? "\"" + *netInterface + "\"" : std::string("nil"));
    return text;
}

VMPropertiesHandler::Result resolveStart(const GlobalConfig& layout, const std::string& name,
                                         const VMStartOptions& options,
                                         const std::vector<std::filesystem::path>& attachedDisks) {
    // Has to come before the merge, which reads config.json in its current form only and would
    // fail on an older record.
    VMMigration::convertLegacyImageConfigToRuntimeConfig(name, MachineStore(layout).vmDataDirURL(name));
    const auto overrides = options.overrides(Mount::parse(options.mounts), attachedDisks);
    return VMPropertiesHandler::interpolateUserProps(layout, name, overrides);
}

}  // namespace tesk
