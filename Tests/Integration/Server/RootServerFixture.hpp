#pragma once

// A root server with a machine user made for the test, for the tests in
// which that user attacks the server's trees while it works.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MachineFixture.hpp"
#include "Support/TestSupport.hpp"

namespace tesk::test {

// A call with a deadline of its own: one that hangs ends as
// DEADLINE_EXCEEDED instead of holding up the client's whole run.
struct Timed {
    int seconds;
    nlohmann::json operator()(nlohmann::json call) const {
        call["timeout"] = seconds;
        return call;
    }
};

// Skipped unless run as root: only root makes the machine user.
class AsRootTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// A root server with a machine user, as scripts/run.sh runs one, with short
// limits for starting and stopping runners, and an image brought in through
// root's own import.
struct RootServerWithUser {
    TempDir dir;
    SystemUser user;
    MachineHarness h;
    std::filesystem::path images, tmp, base;

    RootServerWithUser(const std::string& dirPrefix, const std::string& userPrefix);
    // Starts the server and imports Base_Image.
    ::testing::AssertionResult start();
};

}  // namespace tesk::test
