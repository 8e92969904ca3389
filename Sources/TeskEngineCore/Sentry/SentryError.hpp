#pragma once

// Reports of errors and messages to the error-reporting client, with the
// text each kind of error shows. Capturing never fails and does nothing
// without a reporting endpoint; it changes nothing of how the error itself
// is answered.

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Sentry/SentryBreadcrumb.hpp"

namespace tesk {

struct SentryError {
    // One message event with the extras as the context "extra". Does nothing
    // unless TESK_ENGINE_SENTRY_DSN is set.
    static void capture(const std::string& message, SentryLevel level = SentryLevel::error,
                        const std::optional<nlohmann::json>& extra = std::nullopt);
    // The error as an event, with the context "error_context" holding the
    // message and the error's text.
    static void capture(const std::exception& error, const std::string& message,
                        SentryLevel level = SentryLevel::error,
                        const std::optional<nlohmann::json>& extra = std::nullopt);

    // errorMessage() of a TeskEngineError, description() of a PlainError,
    // else what() (the type's name when that is empty).
    static std::string errorText(const std::exception& error);
};

}  // namespace tesk
