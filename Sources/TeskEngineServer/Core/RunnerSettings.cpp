#include "TeskEngineServer/Core/RunnerSettings.hpp"

#include <locale.h>

#include <cmath>
#include <cstdlib>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk::server {

namespace {
// About 31 years: any longer wait is the same as none ending.
constexpr double longestWaitSeconds = 1e9;
}  // namespace

std::optional<double> RunnerSettings::parseSeconds(const std::string& text) {
    if (text.empty() || text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
        text.front() == '\r' || text.front() == '\v' || text.front() == '\f') {
        return std::nullopt;
    }
    static locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    char* end = nullptr;
    double value = ::strtod_l(text.c_str(), &end, cLocale);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

std::chrono::nanoseconds RunnerSettings::duration(double seconds) {
    if (!(seconds > 0)) return std::chrono::nanoseconds(0);
    if (seconds > longestWaitSeconds) seconds = longestWaitSeconds;
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

std::chrono::nanoseconds RunnerSettings::limit(const char* key, double defaultSeconds) {
    if (auto raw = GlobalConfig::Environment::value(key)) {
        if (auto seconds = parseSeconds(*raw); seconds && *seconds > 0) return duration(*seconds);
    }
    return duration(defaultSeconds);
}

double RunnerSettings::startTimeout() {
    if (auto raw = GlobalConfig::Environment::vmStartTimeout()) {
        if (auto seconds = parseSeconds(*raw)) return *seconds;
    }
    return 5;
}

}  // namespace tesk::server
