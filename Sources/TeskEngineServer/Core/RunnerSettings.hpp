#pragma once

// The time limits of the server's dealings with runners, each a number of
// seconds from the environment.

#include <chrono>
#include <optional>
#include <string>

namespace tesk::server {

struct RunnerSettings {
    struct Keys {
        static constexpr const char* infoTimeout = "TESK_ENGINE_RUNNER_INFO_TIMEOUT";
        static constexpr const char* callTimeout = "TESK_ENGINE_RUNNER_CALL_TIMEOUT";
        static constexpr const char* stopTimeout = "TESK_ENGINE_STOP_TIMEOUT";
    };

    // The whole text as the C library's strtod reads it in the C locale: no
    // leading blank, nothing after the number. NaN and infinities pass.
    static std::optional<double> parseSeconds(const std::string& text);

    // Seconds as a duration; a value too large to wait for is clamped.
    static std::chrono::nanoseconds duration(double seconds);

    // A limit from the variable when it holds a positive number, else the
    // default.
    static std::chrono::nanoseconds limit(const char* key, double defaultSeconds);

    static std::chrono::nanoseconds infoTimeout() { return limit(Keys::infoTimeout, 5); }
    static std::chrono::nanoseconds callTimeout() { return limit(Keys::callTimeout, 300); }
    static std::chrono::nanoseconds stopTimeout() { return limit(Keys::stopTimeout, 60); }

    // The start timeout in seconds: TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT
    // when it parses, else 5. May be zero, negative or NaN.
    static double startTimeout();
};

}  // namespace tesk::server
