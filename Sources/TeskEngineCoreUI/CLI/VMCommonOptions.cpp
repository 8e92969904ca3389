/*
 * Binds the per-start settings to options of a command, so that parsing writes straight into the
 * caller's record. The options refer to the fields themselves, so the record must stay alive and
 * in place until the parse is over.
 */
#include "TeskEngineCoreUI/CLI/VMCommonOptions.hpp"

#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"

namespace tesk {

void VMCommonOptions::addTo(CLI::App& app, VMStartOptions& options) {
    using namespace OptionSupport;
    addFlag(app, "--disable-graphical-console", options.disableGraphicalConsole,
            "A graphical console is shown for the vm in a UI window by default.\n"
            "When running headless VMs intended only for remote access, this should be disabled.");
    addFlag(app, "--enable-dynamic-resolution", options.enableDynamicResolution,
            "Automatically adjusts the display size to fit the window. (Requires macOS 14.0+)");
    addFlag(app, "--recovery", options.recovery, "Boot the vm in recovery mode.");
    // A number that does not fit 16 bits is a usage error: 65536 is refused instead of wrapping to
    // port 0.
    addUnsigned16(app, "--vnc-port", options.vncPort,
                  "The VNC port of the VM. If not provided, the VNC console is disabled.");
    addRawRepeatable(app, "--mount", options.mounts,
                     "Specify a mount point in the format '<src>:<dst>'. May be used multiple times.");
    addText(app, "--net-interface", options.netInterface, "The interface name of the network adapter");
}

}  // namespace tesk
