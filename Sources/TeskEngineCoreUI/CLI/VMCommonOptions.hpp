#pragma once

// The per-start settings of a machine as command-line options. The launchers
// write them as runner flags and the runner reads them back with this same
// group, so both sides always agree on names and forms.

#include <CLI/CLI.hpp>

#include "TeskEngineCore/VM/VMStartOptions.hpp"

namespace tesk {

struct VMCommonOptions : VMStartOptions {
    // Declares the options on the command, in field order, bound to this
    // group's fields. The group itself checks nothing beyond the value forms.
    void addTo(CLI::App& app) { addTo(app, *this); }

    // The same options bound to any record of the per-start settings.
    static void addTo(CLI::App& app, VMStartOptions& options);
};

}  // namespace tesk
