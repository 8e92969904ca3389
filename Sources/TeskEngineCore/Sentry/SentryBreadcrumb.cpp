/*
 * Translates breadcrumb categories to and from their names, and hands breadcrumbs to the SDK when
 * a DSN is set. Both directions use the same table by position, so its order must match the
 * enum's.
 */
#include "TeskEngineCore/Sentry/SentryBreadcrumb.hpp"

#include <array>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk {

namespace {
constexpr std::array<std::string_view, 3> kRawValues = {"process.lifecycle", "vm.lifecycle", "log"};
}

std::string_view breadcrumbCategoryRawValue(BreadcrumbCategory category) {
    // vmLifecycle, the second enumerator, has value 1 and so gives "vm.lifecycle".
    return kRawValues[static_cast<size_t>(category)];
}

std::optional<BreadcrumbCategory> breadcrumbCategoryFromRawValue(std::string_view raw) {
    for (size_t i = 0; i < kRawValues.size(); ++i) {
        if (kRawValues[i] == raw) return static_cast<BreadcrumbCategory>(i);
    }
    return std::nullopt;
}

void SentryBreadcrumb::crumble(BreadcrumbCategory category, const std::string& message, SentryLevel level,
                               std::chrono::system_clock::time_point timestamp) {
    if (!GlobalConfig::Environment::sentryDSN()) return;
    platform::SentrySDK::addBreadcrumb({std::string(breadcrumbCategoryRawValue(category)), message, level, timestamp});
}

}  // namespace tesk
