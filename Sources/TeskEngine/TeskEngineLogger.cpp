/*
 * Keeps one process-wide logger in a function-local static, which is initialised once even under
 * concurrent first calls.
 */
#include "TeskEngine/TeskEngineLogger.hpp"

#include "TeskEngineCore/Sentry/LoggingSetup.hpp"

namespace tesk::cli {

const std::shared_ptr<Logger>& TeskEngineLogger::shared() {
    static const std::shared_ptr<Logger> logger = LoggingSetup::configure(label);
    return logger;
}

}  // namespace tesk::cli
