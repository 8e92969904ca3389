#pragma once

// The hand-over of the command line to the runner: the switch to the
// machine user when one is configured, then exec of the bundle's runner with
// the machine's run flags. The runner keeps the process id, the terminal and
// the environment.
// Identity: stepping out; the switch of the process's users is root's own
// work (ActingAsProcess), which then replaces the command's identity for good.

#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk::cli {

class VMRunner {
public:
    // Runs as the machine user when one is given. Returns only by throwing
    // RunVZHelperError.
    [[noreturn]] static void start(const std::string& name, const VMRuntimeConfiguration& runtimeConfiguration,
                                   const std::optional<std::string>& machineUser);

    // Turns the process into the machine user, when one is given, as a
    // foreground machine runs: the network state is shared with the user's
    // group and the log handed over first, as the process. Throws
    // RunVZHelperError when the user cannot be taken on.
    static void becomeMachineUser(const std::optional<std::string>& machineUser);

    // The runner's whole command line, its own path first.
    static std::vector<std::string> getArgs(const std::string& executablePath, const std::string& name,
                                            const VMRuntimeConfiguration& runtimeConfiguration);
};

}  // namespace tesk::cli
