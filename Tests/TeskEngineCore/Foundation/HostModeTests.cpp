/*
 * Checks that each mode flag turns on when its variable is present, whatever the value, and is off
 * when the variable is absent.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/HostMode.hpp"

namespace tesk {
namespace {

TEST(HostMode, FlagsFollowPresenceNotValue) {
    struct Case {
        const char* variable;
        bool (*flag)();
    } cases[] = {
        {"TESK_ENGINE_HELPER", &HostMode::isHelperMode},
        {"TESK_ENGINE_TERMINAL", &HostMode::isEmbeddedTerminalMode},
    };
    for (const auto& c : cases) {
        {
            test::ScopedEnv env(c.variable, std::nullopt);
            EXPECT_FALSE(c.flag()) << c.variable;
        }
        // Even "false" turns the flag on; code that parsed the value as a boolean would fail here.
        for (const char* value : {"", "false", "1"}) {
            test::ScopedEnv env(c.variable, std::string(value));
            EXPECT_TRUE(c.flag()) << c.variable << "=" << value;
        }
    }
}

}  // namespace
}  // namespace tesk
