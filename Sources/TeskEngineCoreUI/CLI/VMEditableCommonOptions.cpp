/*
 * Binds the editable settings of a machine to options of a command. An option left out leaves its
 * field empty, which keeps "not given" apart from a given 0.
 */
#include "TeskEngineCoreUI/CLI/VMEditableCommonOptions.hpp"

#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"

namespace tesk {

void VMEditableCommonOptions::addTo(CLI::App& app) {
    using namespace OptionSupport;
    addText(app, "--mac-address", macAddress,
            "MAC address of the vm. If not provided, defaults to a randomly generated value.\n"
            "Must be of the form: ab:cd:ef:01:23:45");
    addText(app, "--metadata", metadata,
            "Base64 encoded string in the following format: "
            "{\"items\":[{\"key\": \"<key>\", \"value\": \"<value>\"}]}");
    // The signed reader checks only for decimal text that fits 64 bits, so 0 and -5 get through to
    // the field.
    addSigned(app, "--display-width", displayWidth, "Graphical console window display width in pixels.");
    addSigned(app, "--display-height", displayHeight, "Graphical console window display height in pixels.");
    addSigned(app, "--display-dpi", displayDPI, "Graphical console display density in pixels.");
}

}  // namespace tesk
