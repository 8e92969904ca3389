/*
 * Builds one event per captured message or error and passes it to the platform SDK. Both capture
 * overloads look for the reporting endpoint first and return before building anything when there
 * is none. For an error, the text from errorText serves as event message, exception value and
 * context entry, so the three agree.
 */
#include "TeskEngineCore/Sentry/SentryError.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

namespace {
std::string typeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the owner must release it with free, not
    // delete.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

nlohmann::json extraObject(const std::optional<nlohmann::json>& extra) {
    if (!extra) return nlohmann::json::object();
    if (extra->is_object()) return *extra;
    // A bare value is wrapped so that the context is an object either way: 5 becomes {"value": 5}.
    return nlohmann::json{{"value", *extra}};
}
}  // namespace

std::string SentryError::errorText(const std::exception& error) {
    // Asked directly, because what() on these two bases rewrites the error's mutable cached_ at
    // each call.
    if (auto* e = dynamic_cast<const TeskEngineError*>(&error)) return e->errorMessage();
    if (auto* p = dynamic_cast<const PlainError*>(&error)) return p->description();
    std::string text = error.what() ? error.what() : "";
    return text.empty() ? typeName(error) : text;
}

void SentryError::capture(const std::string& message, SentryLevel level, const std::optional<nlohmann::json>& extra) {
    if (!GlobalConfig::Environment::sentryDSN()) return;
    platform::SentryEvent event;
    event.message = message;
    event.level = level;
    if (extra) event.contexts["extra"] = extraObject(extra);
    platform::SentrySDK::capture(std::move(event));
}

void SentryError::capture(const std::exception& error, const std::string& message, SentryLevel level,
                          const std::optional<nlohmann::json>& extra) {
    if (!GlobalConfig::Environment::sentryDSN()) return;
    std::string text = errorText(error);
    platform::SentryEvent event;
    event.message = text;
    event.level = level;
    event.exception = std::make_pair(typeName(error), text);
    event.contexts["error_context"] = {{"message", message}, {"errorDescription", text}};
    if (extra) event.contexts["extra"] = extraObject(extra);
    platform::SentrySDK::capture(std::move(event));
}

}  // namespace tesk
