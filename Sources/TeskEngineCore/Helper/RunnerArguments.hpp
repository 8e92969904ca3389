#pragma once

// The runner's command line as one record: the contract between the
// command-line program's hand-over (exec), the server's launch (a child
// process) and the runner. write() is the only place that turns the record
// into arguments; read() the only place that turns what the runner's parser
// took from them back into the record. The flag names are
// RunVZHelper::Options.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesk {

struct RunnerArguments {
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
    std::optional<uint16_t> vncPort;
    bool recovery = false;
    bool disableGraphicalConsole = false;
    bool enableDynamicResolution = false;
    std::optional<std::string> netInterface;
    std::vector<std::string> mounts;         // "<src>:<dst>", in order
    std::vector<std::string> attachedDisks;  // disk image paths, in order
    bool enableFullUI = false;

    bool operator==(const RunnerArguments&) const = default;

    // The arguments after the runner's own path: the name, then each flag
    // that applies, in the launcher's order.
    std::vector<std::string> write(Launcher launcher) const;

    // The record of a command line the runner's parser has read: the name,
    // its per-start option group (the six fields of the same names), the
    // extra disks and the full-UI flag, as the parser left them.
    template <class CommonOptions>
    static RunnerArguments read(std::string name, const CommonOptions& common, std::vector<std::string> attachedDisks,
                                bool enableFullUI) {
        RunnerArguments record;
        record.name = std::move(name);
        record.vncPort = common.vncPort;
        record.recovery = common.recovery;
        record.disableGraphicalConsole = common.disableGraphicalConsole;
        record.enableDynamicResolution = common.enableDynamicResolution;
        record.netInterface = common.netInterface;
        record.mounts = common.mounts;
        record.attachedDisks = std::move(attachedDisks);
        record.enableFullUI = enableFullUI;
        return record;
    }
};

}  // namespace tesk
