#pragma once

// The command-line program's logger, label "com.brenlow.tesk-engine". The
// first use sets up the process's logging from the environment.

#include <memory>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk::cli {

class TeskEngineLogger {
public:
    static constexpr const char* label = "com.brenlow.tesk-engine";
    static const std::shared_ptr<Logger>& shared();
};

// The source name entries of the program carry.
inline constexpr const char* kTeskEngineModule = "TeskEngine";

}  // namespace tesk::cli
