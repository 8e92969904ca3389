#pragma once

// What the server takes from its environment, read once at the program's
// entry and handed to the services it builds. A default-made record reads
// the environment as it is made.

#include <chrono>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineServer/Core/RunnerSettings.hpp"

namespace tesk::server {

struct ServerSettings {
    double startTimeout = RunnerSettings::startTimeout();
    std::chrono::nanoseconds stopTimeout = RunnerSettings::stopTimeout();
    std::chrono::nanoseconds infoTimeout = RunnerSettings::infoTimeout();
    std::chrono::nanoseconds callTimeout = RunnerSettings::callTimeout();
    // The user a root server hands machines, images and its socket to.
    std::optional<std::string> machineUser = GlobalConfig::Environment::vmUser();
};

}  // namespace tesk::server
