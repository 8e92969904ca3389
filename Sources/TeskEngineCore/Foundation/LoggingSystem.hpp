#pragma once

// Picks the handler of every logger a program makes: the factory its start-up
// installs, else a console handler on standard error.

#include <functional>
#include <memory>
#include <string>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk {

// Every logger made through makeLogger gets its handler from the one factory
// installed by bootstrap (a console handler on standard error until then).
class LoggingSystem {
public:
    using HandlerFactory = std::function<std::shared_ptr<LogHandler>(const std::string& label)>;
    // Installs the factory; only the first call has an effect. Returns whether it did.
    static bool bootstrap(HandlerFactory factory);
    static std::shared_ptr<Logger> makeLogger(const std::string& label);
};

}  // namespace tesk
