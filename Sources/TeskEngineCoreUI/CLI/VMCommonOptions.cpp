#include "TeskEngineCoreUI/CLI/VMCommonOptions.hpp"

#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"

namespace tesk {

void VMCommonOptions::addTo(CLI::App& app) {
    using namespace OptionSupport;
    addFlag(app, "--disable-graphical-console", disableGraphicalConsole,
            "A graphical console is shown for the vm in a UI window by default.\n"
            "When running headless VMs intended only for remote access, this should be disabled.");
    addFlag(app, "--enable-dynamic-resolution", enableDynamicResolution,
            "Automatically adjusts the display size to fit the window. (Requires macOS 14.0+)");
    addFlag(app, "--recovery", recovery, "Boot the vm in recovery mode.");
    addUnsigned16(app, "--vnc-port", vncPort, "The VNC port of the VM. If not provided, the VNC console is disabled.");
    addRawRepeatable(app, "--mount", mounts,
                     "Specify a mount point in the format '<src>:<dst>'. May be used multiple times.");
    addText(app, "--net-interface", netInterface, "The interface name of the network adapter");
}

std::string VMCommonOptions::description() const {
    std::string text = "disableGraphicalConsole: " + std::string(disableGraphicalConsole ? "true" : "false");
    text += ", enableDynamicResolution: " + std::string(enableDynamicResolution ? "true" : "false");
    text += ", recovery: " + std::string(recovery ? "true" : "false");
    text += ", vncPort: " + (vncPort ? std::to_string(*vncPort) : std::string("nil"));
    text += ", mounts: [";
    for (size_t i = 0; i < mounts.size(); ++i) text += (i ? ", \"" : "\"") + mounts[i] + "\"";
    text += "], netInterface: " + (netInterface ? "\"" + *netInterface + "\"" : std::string("nil"));
    return text;
}

}  // namespace tesk
