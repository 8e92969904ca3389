#pragma once

// The shared holder of the core library's logger; the process's set-up
// (Sentry/LoggingSetup.hpp) fills it.

#include <memory>
#include <mutex>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk {

class TeskEngineCoreLogger {
public:
    static TeskEngineCoreLogger& shared();

    // Null while the process has none; core code then logs nothing.
    std::shared_ptr<Logger> logger() const;
    void setLogger(std::shared_ptr<Logger> logger);

private:
    TeskEngineCoreLogger() = default;
    mutable std::mutex mutex_;
    std::shared_ptr<Logger> logger_;
};

}  // namespace tesk
