/*
 * Keeps one logger pointer behind a mutex. logger() returns a copy of the pointer, so a caller's
 * logger stays alive when setLogger() replaces it.
 */
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk {

TeskEngineCoreLogger& TeskEngineCoreLogger::shared() {
    static TeskEngineCoreLogger* instance = new TeskEngineCoreLogger();
    return *instance;
}

std::shared_ptr<Logger> TeskEngineCoreLogger::logger() const {
    std::lock_guard lock(mutex_);
    return logger_;
}

void TeskEngineCoreLogger::setLogger(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(mutex_);
    logger_ = std::move(logger);
}

}  // namespace tesk
