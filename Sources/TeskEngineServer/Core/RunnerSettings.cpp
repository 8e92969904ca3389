#include "TeskEngineServer/Core/RunnerSettings.hpp"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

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

double RunnerSettings::seconds(const char* key, double defaultSeconds, std::vector<std::string>& warnings) {
    auto raw = GlobalConfig::Environment::value(key);
    if (!raw) return defaultSeconds;
    // NaN fails the comparison as well: a limit that has passed at once
    // would fail every call at once.
    if (auto seconds = parseSeconds(*raw); seconds && *seconds > 0) return *seconds;
    std::ostringstream line;
    line << "ignoring " << key << "=\"" << *raw << "\": not a number of seconds above zero; using the default of "
         << defaultSeconds << " seconds";
    warnings.push_back(line.str());
    return defaultSeconds;
}

}  // namespace tesk::server
