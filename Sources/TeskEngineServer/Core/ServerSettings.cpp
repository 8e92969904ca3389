/*
 * Fills a settings record from the environment, starting from its defaults: each timeout's default
 * is the fallback for its own key, and warnings gather in the same record.
 */
#include "TeskEngineServer/Core/ServerSettings.hpp"

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineServer/Core/RunnerSettings.hpp"

namespace tesk::server {

ServerSettings ServerSettings::fromEnvironment() {
    ServerSettings s;
    using Keys = RunnerSettings::Keys;
    auto limit = [&](const char* key, std::chrono::nanoseconds fallback) {
        // The lookup works in fractional seconds, so a 60 s default goes in as 60.0 and comes back
        // as nanoseconds.
        const double seconds = std::chrono::duration<double>(fallback).count();
        return RunnerSettings::duration(RunnerSettings::seconds(key, seconds, s.warnings));
    };
    s.startTimeout = RunnerSettings::seconds(Keys::startTimeout, s.startTimeout, s.warnings);
    s.stopTimeout = limit(Keys::stopTimeout, s.stopTimeout);
    s.infoTimeout = limit(Keys::infoTimeout, s.infoTimeout);
    s.callTimeout = limit(Keys::callTimeout, s.callTimeout);
    s.machineUser = GlobalConfig::Environment::vmUser();
    return s;
}

}  // namespace tesk::server
