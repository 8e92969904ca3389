/*
 * Checks that configuration is fixed when the object is created, while the static environment
 * accessors look at the variables again on every call. An object built from a given layout also
 * creates its directories on disk, and a failure there surfaces as GlobalConfigError. Variables
 * are changed through scoped guards and directories go below a temporary one, which keeps the
 * tests apart from each other.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk {
namespace {

TEST(GlobalConfig, FixedAtCreationWhileAccessorsReadAfresh) {
    const auto& first = GlobalConfig::shared();
    // A copy, not a reference: the later comparison needs the value as it stood before the
    // variables change.
    const auto dataDir = first.dataDirURL;
    EXPECT_TRUE(std::filesystem::is_directory(dataDir));

    // Set after shared() has already been called, so the object exists before XDG_DATA_HOME points
    // to /elsewhere.
    test::ScopedEnv env({{"XDG_DATA_HOME", std::string("/elsewhere")}, {"TESK_ENGINE_SOCK", std::string("")}});
    EXPECT_EQ(&GlobalConfig::shared(), &first);
    EXPECT_EQ(GlobalConfig::shared().dataDirURL, dataDir);
    EXPECT_EQ(GlobalConfig::Environment::xdgDataHome(), "/elsewhere");
    EXPECT_EQ(GlobalConfig::Environment::socketPath(), "");  // present and empty is not absent
}

// A layout built from given homes is made on disk as the programs' own is,
// and one whose directory cannot be made fails with the programs' line.
TEST(GlobalConfig, BuiltFromAGivenLayoutMakesItsDirectories) {
    test::TempDir dir;
    const auto layout =
        GlobalConfig::layoutFor(dir / "home", (dir / "data").string(), (dir / "state").string(), std::nullopt);
    const GlobalConfig config(layout);
    EXPECT_EQ(config.dataDirURL, dir / "data" / "tesk" / "data");
    EXPECT_EQ(config.socketPath, (dir / "data" / "tesk" / "run" / "engine.sock").string());
    for (const auto& made : {config.teskDirURL, config.dataDirURL, config.imageDirURL, config.ipswDirURL,
                             config.tmpDirURL, config.runDirURL, config.logDirURL, config.vmLogDirURL}) {
        EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
    }
    // Both the data and the state home were given, so nothing had to be placed below the home
    // directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "home"));

    // A regular file stands where the data home should be, so no directory can be made below it.
    // The temporary stream closes at the end of this statement.
    std::ofstream(dir / "blocked").put('x');
    const auto blocked = GlobalConfig::layoutFor(dir / "home", (dir / "blocked").string(), (dir / "state").string(),
                                                 std::nullopt);
    try {
        GlobalConfig unmade(blocked);
        ADD_FAILURE() << "made below a file";
    } catch (const GlobalConfigError& e) {
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // system's own reason may follow.
        EXPECT_EQ(e.errorMessage().rfind("error creating data directories: ", 0), 0u) << e.errorMessage();
    }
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
            // The inner block ends this guard before the next one sets the same variable, so the
            // two restores do not overlap.
            test::ScopedEnv env(c.name, std::nullopt);
            EXPECT_EQ(c.read(), std::nullopt) << c.name;
        }
        // The value carries the variable's name, so an accessor that read a neighbour's variable
        // would not match.
        test::ScopedEnv env(c.name, std::string("v-") + c.name);
        EXPECT_EQ(c.read(), std::string("v-") + c.name);
    }
}

}  // namespace
}  // namespace tesk
