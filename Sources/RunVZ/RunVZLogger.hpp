#pragma once

// The runner's logger, label "com.brenlow.tesk-engine.runvz". The first use
// sets up the process's logging from the environment.

#include <memory>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk::runvz {

class RunVZLogger {
public:
    static constexpr const char* label = "com.brenlow.tesk-engine.runvz";
    static std::shared_ptr<Logger> shared();
};

}  // namespace tesk::runvz
