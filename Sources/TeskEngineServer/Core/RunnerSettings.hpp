#pragma once

// The time limits of the server's dealings with runners, each a number of
// seconds from the environment, read once by ServerSettings::fromEnvironment.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tesk::server {

struct RunnerSettings {
    struct Keys {
        static constexpr const char* startTimeout = "TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT";
        static constexpr const char* infoTimeout = "TESK_ENGINE_RUNNER_INFO_TIMEOUT";
        static constexpr const char* callTimeout = "TESK_ENGINE_RUNNER_CALL_TIMEOUT";
        static constexpr const char* stopTimeout = "TESK_ENGINE_STOP_TIMEOUT";
    };

    // The whole text as the C library's strtod reads it in the C locale: no
    // leading blank, nothing after the number. NaN and infinities pass.
    static std::optional<double> parseSeconds(const std::string& text);

    // Seconds as a duration; a value too large to wait for is clamped.
    static std::chrono::nanoseconds duration(double seconds);

    // The variable's seconds when its text is a number above zero (an
    // infinity waits as long as a duration can), the default when it is
    // unset. Any other text (NaN, zero, a negative number, no number at all)
    // also gives the default, and a line for the log is added to `warnings`.
    static double seconds(const char* key, double defaultSeconds, std::vector<std::string>& warnings);
};

}  // namespace tesk::server
