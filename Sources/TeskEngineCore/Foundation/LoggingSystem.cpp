/*
 * Keeps one process-wide handler factory behind a mutex and builds loggers from it. A logger made
 * before bootstrap keeps the console handler it was given, so the factory must be installed first
 * to reach every logger.
 */
#include "TeskEngineCore/Foundation/LoggingSystem.hpp"

#include <mutex>

#include "TeskEngineCore/Foundation/StreamLogHandler.hpp"

namespace tesk {

namespace {
std::mutex gBootstrapMutex;
LoggingSystem::HandlerFactory gFactory;
bool gBootstrapped = false;
}  // namespace

bool LoggingSystem::bootstrap(HandlerFactory factory) {
    std::lock_guard lock(gBootstrapMutex);
    if (gBootstrapped) return false;
    gFactory = std::move(factory);
    gBootstrapped = true;
    return true;
}

std::shared_ptr<Logger> LoggingSystem::makeLogger(const std::string& label) {
    // Copied under the lock but called outside it, so a factory that itself calls makeLogger does
    // not deadlock.
    HandlerFactory factory;
    {
        std::lock_guard lock(gBootstrapMutex);
        factory = gFactory;
    }
    std::shared_ptr<LogHandler> handler =
        factory ? factory(label) : std::make_shared<StreamLogHandler>(label, StreamLogHandler::Target::standardError);
    return std::make_shared<Logger>(label, std::move(handler));
}

}  // namespace tesk
