#include "TeskEngine/TeskEngineLogger.hpp"

#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk::cli {

const std::shared_ptr<Logger>& TeskEngineLogger::shared() {
    static const std::shared_ptr<Logger> logger = TeskEngineCoreLogger::configure(label);
    return logger;
}

}  // namespace tesk::cli
