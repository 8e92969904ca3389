#pragma once

#include <string>

namespace tesk {

class SentryConfig {
public:
    // Starts the error-reporting client for the endpoint, with the environment
    // name, tags and debug setting taken from the environment at this moment.
    static void configure(const std::string& dsn);
};

}  // namespace tesk
