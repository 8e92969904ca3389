/*
 * Writes the text of an otherwise unexplained call failure to the core logger, or nothing when
 * there is none.
 */
#include "TeskEngineAPI/CallHandler.hpp"

#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk::detail {

void logUnknownError(const std::string& path, std::exception_ptr error) {
    auto logger = TeskEngineCoreLogger::shared().logger();
    if (!logger) {
        return;
    }
    std::string text;
    try {
        // An exception_ptr can only be inspected by rethrowing it.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "an error that is not an exception";
    }
    logger->error(path + " failed: " + text, {{"path", path}});
}

}  // namespace tesk::detail
