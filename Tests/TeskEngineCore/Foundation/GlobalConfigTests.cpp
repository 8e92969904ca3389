#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk {
namespace {

TEST(GlobalConfig, FixedAtCreationWhileAccessorsReadAfresh) {
    const auto& first = GlobalConfig::shared();
    const auto dataDir = first.dataDirURL;
    EXPECT_TRUE(std::filesystem::is_directory(dataDir));

    test::ScopedEnv env({{"XDG_DATA_HOME", std::string("/elsewhere")}, {"TESK_ENGINE_SOCK", std::string("")}});
    EXPECT_EQ(&GlobalConfig::shared(), &first);
    EXPECT_EQ(GlobalConfig::shared().dataDirURL, dataDir);
    EXPECT_EQ(GlobalConfig::Environment::xdgDataHome(), "/elsewhere");
    EXPECT_EQ(GlobalConfig::Environment::socketPath(), "");  // present and empty is not absent
}

TEST(GlobalConfig, EnvironmentKeysAndAccessorsAgree) {
    using E = GlobalConfig::Environment;
    struct Case {
        const char* key;
        const char* name;
        std::optional<std::string> (*read)();
    } cases[] = {
        {E::Keys::xdgDataHome, "XDG_DATA_HOME", &E::xdgDataHome},
        {E::Keys::xdgStateHome, "XDG_STATE_HOME", &E::xdgStateHome},
        {E::Keys::socketPath, "TESK_ENGINE_SOCK", &E::socketPath},
        {E::Keys::vmUser, "TESK_ENGINE_VIRTUAL_MACHINE_USER", &E::vmUser},
        {E::Keys::sentryDSN, "TESK_ENGINE_SENTRY_DSN", &E::sentryDSN},
        {E::Keys::sentryDebug, "SENTRY_DEBUG", &E::sentryDebug},
        {E::Keys::teskEnvironment, "TESK_ENVIRONMENT", &E::teskEnvironment},
        {E::Keys::teskCluster, "TESK_CLUSTER", &E::teskCluster},
        {E::Keys::teskCustomer, "TESK_CUSTOMER", &E::teskCustomer},
        {E::Keys::dhcpLeaseTime, "TESK_ENGINE_DHCP_LEASE_TIME", &E::dhcpLeaseTime},
        {E::Keys::vmStartTimeout, "TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", &E::vmStartTimeout},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.key, c.name);
        {
            test::ScopedEnv env(c.name, std::nullopt);
            EXPECT_EQ(c.read(), std::nullopt) << c.name;
        }
        test::ScopedEnv env(c.name, std::string("v-") + c.name);
        EXPECT_EQ(c.read(), std::string("v-") + c.name);
    }
}

}  // namespace
}  // namespace tesk
