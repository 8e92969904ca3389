#pragma once

// What the server takes from its environment, read once by the program's
// entry (fromEnvironment) and handed to the services it builds. A record
// made otherwise holds the defaults and reads nothing.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tesk::server {

struct ServerSettings {
    // How long a Start waits for its runner to register, in seconds.
    double startTimeout = 5;
    std::chrono::nanoseconds stopTimeout = std::chrono::seconds(60);
    std::chrono::nanoseconds infoTimeout = std::chrono::seconds(5);
    std::chrono::nanoseconds callTimeout = std::chrono::seconds(300);
    // The user a root server hands machines, images and its socket to.
    std::optional<std::string> machineUser;
    // One line per value that was not used (its default was taken), for the
    // server to log once its logger runs.
    std::vector<std::string> warnings;

    // TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT, TESK_ENGINE_STOP_TIMEOUT,
    // TESK_ENGINE_RUNNER_INFO_TIMEOUT, TESK_ENGINE_RUNNER_CALL_TIMEOUT (each a
    // number of seconds above zero, else the default and a warning) and
    // TESK_ENGINE_VIRTUAL_MACHINE_USER, read now.
    static ServerSettings fromEnvironment();
};

}  // namespace tesk::server
