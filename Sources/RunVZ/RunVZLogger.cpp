/*
 * Configures logging once, on first use, and hands later callers the same logger.
 */
#include "RunVZ/RunVZLogger.hpp"

#include "TeskEngineCore/Sentry/LoggingSetup.hpp"

namespace tesk::runvz {

std::shared_ptr<Logger> RunVZLogger::shared() {
    static std::shared_ptr<Logger> logger = LoggingSetup::configure(label);
    return logger;
}

}  // namespace tesk::runvz
