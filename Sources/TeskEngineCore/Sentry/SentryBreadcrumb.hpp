#pragma once

// Breadcrumbs of the error-reporting client: short records of what happened
// before a report, in three categories. Recording never fails and does
// nothing without a reporting endpoint.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Sentry/SentrySDK.hpp"

namespace tesk {

using SentryLevel = platform::SentryLevel;

enum class BreadcrumbCategory { processLifecycle, vmLifecycle, log };

std::string_view breadcrumbCategoryRawValue(BreadcrumbCategory category);
// Exactly "process.lifecycle", "vm.lifecycle" or "log".
std::optional<BreadcrumbCategory> breadcrumbCategoryFromRawValue(std::string_view raw);

struct SentryBreadcrumb {
    // Records one breadcrumb; does nothing unless TESK_ENGINE_SENTRY_DSN is set.
    static void crumble(BreadcrumbCategory category, const std::string& message, SentryLevel level = SentryLevel::info,
                        std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now());
};

inline void crumble(BreadcrumbCategory category, const std::string& message, SentryLevel level = SentryLevel::info,
                    std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now()) {
    SentryBreadcrumb::crumble(category, message, level, timestamp);
}

}  // namespace tesk
