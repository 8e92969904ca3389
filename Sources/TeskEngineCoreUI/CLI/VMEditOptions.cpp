/*
 * Binds a machine's CPU count and memory size to options; "-c -1" still parses because cpu is
 * signed, "-m -1" is refused.
 */
#include "TeskEngineCoreUI/CLI/VMEditOptions.hpp"

#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"

namespace tesk {

void VMEditOptions::addTo(CLI::App& app) {
    OptionSupport::addSigned(app, "-c,--cpu", cpu, "The number of CPU cores for the vm.");
    OptionSupport::addUnsigned(app, "-m,--memory", memory, "The number of megabytes of memory for the vm.");
}

}  // namespace tesk
