#pragma once

// The runner's command line as one record: the contract between the
// command-line program's hand-over (exec), the server's launch (a child
// process) and the runner. It is the per-start settings (VMStartOptions)
// plus what only a runner takes: the name, the extra disks and the full-UI
// flag. write() is the only place that turns the record into arguments; the
// runner's parser fills the record itself. The flag names are
// RunVZHelper::Options.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TeskEngineCore/VM/VMStartOptions.hpp"

namespace tesk {

struct RunnerArguments : VMStartOptions {
    // The two launchers write the flags in orders of their own; the runner
    // reads them in any order.
    //  commandLine: --vnc-port, --net-interface, --mount..., --attach-disk...,
    //               --recovery, --enable-dynamic-resolution,
    //               --disable-graphical-console, --enable-full-ui
    //  server:      --vnc-port, --recovery, --disable-graphical-console,
    //               --enable-dynamic-resolution, --net-interface, --mount...,
    //               --attach-disk..., --enable-full-ui
    enum class Launcher { commandLine, server };

    std::string name;
    std::vector<std::string> attachedDisks;  // disk image paths, in order
    bool enableFullUI = false;

    RunnerArguments() = default;
    // A start of the named machine with these settings; no disks, no full UI.
    RunnerArguments(std::string name, VMStartOptions start) : VMStartOptions(std::move(start)), name(std::move(name)) {}

    bool operator==(const RunnerArguments&) const = default;

    // The arguments after the runner's own path: the name, then each flag
    // that applies, in the launcher's order.
    std::vector<std::string> write(Launcher launcher) const;
};

}  // namespace tesk
