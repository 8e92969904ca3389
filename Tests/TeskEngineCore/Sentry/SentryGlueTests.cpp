#include <gtest/gtest.h>

#include "Platform/Sentry/SentrySDK.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"
#include "TeskEngineCore/Sentry/SentryBreadcrumb.hpp"
#include "TeskEngineCore/Sentry/SentryError.hpp"

namespace tesk {
namespace {

TEST(BreadcrumbCategories, RawValuesAreExact) {
    EXPECT_EQ(breadcrumbCategoryRawValue(BreadcrumbCategory::processLifecycle), "process.lifecycle");
    EXPECT_EQ(breadcrumbCategoryRawValue(BreadcrumbCategory::vmLifecycle), "vm.lifecycle");
    EXPECT_EQ(breadcrumbCategoryRawValue(BreadcrumbCategory::log), "log");
    EXPECT_EQ(breadcrumbCategoryFromRawValue("vm.lifecycle"), BreadcrumbCategory::vmLifecycle);
    for (const char* bad : {"Log", "LOG", "process", "vm.Lifecycle", ""}) {
        EXPECT_EQ(breadcrumbCategoryFromRawValue(bad), std::nullopt) << bad;
    }
}

struct Plain : PlainError {
    std::string description() const override { return "Plain.caseName"; }
};

TEST(ErrorText, PrefersTheSystemsOwnMessage) {
    EXPECT_EQ(SentryError::errorText(RunVZHelperError::failedExec()), "Failed to exec runvz process.");
    EXPECT_EQ(SentryError::errorText(Plain()), "Plain.caseName");
    EXPECT_EQ(SentryError::errorText(std::runtime_error("boom")), "boom");
    EXPECT_EQ(SentryError::errorText(std::runtime_error("")), "std::runtime_error");
}

TEST(SentryDSN, ParsesEndpointAndKey) {
    using platform::SentryDSN;
    struct Case {
        std::string dsn;
        std::optional<std::string> url;
        std::string key;
    } cases[] = {
        {"http://pub@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/", "pub"},
        {"https://pub:sec@sentry.example/prefix/7", "https://sentry.example/prefix/api/7/envelope/", "pub"},
        {"http://pub@[::1]:8080/3/", "http://[::1]:8080/api/3/envelope/", "pub"},
        {"ftp://pub@host/1", std::nullopt, ""},
        {"http://host/1", std::nullopt, ""},
        {"http://pub@host", std::nullopt, ""},
        {"http://pub@host/", std::nullopt, ""},
        {"http://pub@host:99999/1", std::nullopt, ""},
        {"http://pub@host:12x/1", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto parsed = SentryDSN::parse(c.dsn);
        ASSERT_EQ(parsed.has_value(), c.url.has_value()) << c.dsn;
        if (!parsed) continue;
        EXPECT_EQ(parsed->envelopeURL(), *c.url) << c.dsn;
        EXPECT_EQ(parsed->publicKey, c.key);
        EXPECT_NE(parsed->authHeader().find("sentry_key=" + c.key), std::string::npos);
    }
}

TEST(SentryHelpers, DoNothingWithoutEndpoint) {
    // The client was never started in this process; the helpers must return
    // quietly, and flushing an absent client is immediate.
    EXPECT_FALSE(platform::SentrySDK::isEnabled());
    crumble(BreadcrumbCategory::log, "nothing");
    SentryError::capture("nothing");
    SentryError::capture(std::runtime_error("x"), "nothing");
    EXPECT_TRUE(platform::SentrySDK::flush(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tesk
