/*
 * Checks the text form and random creation of MAC addresses, and how the path of an executable
 * leads to the bundle that holds it.
 */
#include <set>

#include <gtest/gtest.h>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Virtualization/VZMACAddress.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"

namespace tesk::platform {
namespace {

TEST(VZMACAddress, ParsesEitherCaseAndPrintsLowercase) {
    auto mac = VZMACAddress::fromString("AA:bb:0C:dd:EE:f1");
    ASSERT_TRUE(mac);
    EXPECT_EQ(mac->string(), "aa:bb:0c:dd:ee:f1");
    EXPECT_EQ(VZMACAddress::fromString(mac->string()), mac);
}

// Bit 1 of the first byte marks a local address and bit 0 a group address, so a first byte of 02
// passes both checks while 03 is not unicast.
TEST(VZMACAddress, RandomAddressesAreLocalUnicastAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto mac = VZMACAddress::randomLocallyAdministeredAddress();
        EXPECT_TRUE(mac.isLocallyAdministeredAddress());
        EXPECT_TRUE(mac.isUnicastAddress());
        EXPECT_TRUE(VZMACAddress::fromString(mac.string()));
        seen.insert(mac.string());
    }
    // A repeat among the 20 is allowed; only a generator that returns one constant fails.
    EXPECT_GT(seen.size(), 1u);
}

// The innermost bundle wins for a nested one, and without an .app directory around Contents/MacOS
// the answer is the executable's own directory.
TEST(MainBundle, BundleOfAnExecutable) {
    struct Case {
        std::string executable, bundle;
    } cases[] = {
        {"/b/Tesk Engine.app/Contents/MacOS/tesk-engine", "/b/Tesk Engine.app"},
        {"/b/Tesk Engine.app/Contents/Helpers/Tesk Engine Runner.app/Contents/MacOS/com.brenlow.tesk-engine.runvz",
         "/b/Tesk Engine.app/Contents/Helpers/Tesk Engine Runner.app"},
        {"/usr/local/bin/tool", "/usr/local/bin"},
        {"/b/NotABundle/Contents/MacOS/tool", "/b/NotABundle/Contents/MacOS"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MainBundle::bundleURLForExecutable(c.executable), std::filesystem::path(c.bundle)) << c.executable;
    }
}

TEST(MainBundle, RunnerPathJoinsTheMainBundle) {
    std::filesystem::path bundle = "/b/Tesk Engine.app";
    // From the runner's bundle, the three parent steps below lead to Helpers, Contents and then
    // the main bundle.
    auto runner = bundle / RunVZHelper::relativePath;
    // The runner's own bundle sits in the main bundle's Helpers folder.
    EXPECT_EQ(MainBundle::bundleURLForExecutable(runner).parent_path().parent_path().parent_path(), bundle);
    EXPECT_EQ(runner.filename(), "com.brenlow.tesk-engine.runvz");
}

}  // namespace
}  // namespace tesk::platform
