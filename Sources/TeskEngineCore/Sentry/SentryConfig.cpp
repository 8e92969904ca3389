/*
 * Gathers the start options from the process environment and the host's name and hands them to the
 * platform SDK in one call. Flushing and closing pass straight through to that SDK, so nothing is
 * kept here between calls.
 */
#include "TeskEngineCore/Sentry/SentryConfig.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "Platform/Sentry/SentrySDK.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk {

namespace {
std::string hostName() {
    // Zero-filled and one byte longer than the length passed, so a name cut short without a
    // terminator still ends in a null.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string lowercased(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

void SentryConfig::configure(const std::string& dsn) {
    using Env = GlobalConfig::Environment;
    platform::SentryOptions options;
    options.dsn = dsn;
    // "TRUE" and "True" also switch debug on; "1" or an unset variable leaves it off.
    options.debug = lowercased(Env::sentryDebug().value_or("")) == "true";
    options.environment = Env::teskEnvironment().value_or("dev");
    options.enableSigtermReporting = true;
    options.tracesSampleRate = 0.5;
    options.tags = {
        {"cluster name", Env::teskCluster().value_or("")},
        {"customer", Env::teskCustomer().value_or("")},
        {"host", hostName()},
    };
    platform::SentrySDK::start(options);
}

}  // namespace tesk

namespace tesk {

bool SentryConfig::flush(std::chrono::milliseconds limit) { return platform::SentrySDK::flush(limit); }

void SentryConfig::close() { platform::SentrySDK::close(); }

}  // namespace tesk
