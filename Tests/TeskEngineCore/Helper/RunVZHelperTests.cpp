/*
 * Pins the wording of the runvz helper's errors, the spelling of its option flags, and how it
 * fails for an unknown user or a missing program. Expected texts are literals, so a changed
 * message or flag must be changed here too. The later tests call the helper itself and rely on it
 * throwing back into the test process.
 */
#include <gtest/gtest.h>

#include "Support/EngineLayout.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"

namespace tesk {
namespace {

TEST(RunVZHelperError, Messages) {
    struct Case {
        RunVZHelperError error;
        std::string message;
    } cases[] = {
        {RunVZHelperError::failedChown("/p/x.log"), "Failed to set ownership for runvz process: /p/x.log"},
        {RunVZHelperError::failedChmod("/p/vm"), "Failed to set permissions for runvz process: /p/vm"},
        {RunVZHelperError::failedSetup("cannot set uid"), "Failed to setup runvz process: cannot set uid"},
        {RunVZHelperError::failedExec(), "Failed to exec runvz process."},
        {RunVZHelperError::runAsRoot(), "Cannot start runvz as root."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorMessage(), c.message);
        EXPECT_STREQ(c.error.what(), c.message.c_str());
    }
}

TEST(RunVZHelperOptions, FlagNames) {
    using O = RunVZHelper::Options;
    EXPECT_STREQ(O::vncPort, "--vnc-port");
    EXPECT_STREQ(O::recovery, "--recovery");
    EXPECT_STREQ(O::disableGraphicalConsole, "--disable-graphical-console");
    EXPECT_STREQ(O::enableDynamicResolution, "--enable-dynamic-resolution");
    EXPECT_STREQ(O::netInterface, "--net-interface");
    EXPECT_STREQ(O::mount, "--mount");
    EXPECT_STREQ(O::enableFullUI, "--enable-full-ui");
    EXPECT_STREQ(O::attachedDisk, "--attach-disk");
}

TEST(RunVZHelper, UnknownUserChangesNothing) {
    // No account on the machine may bear this name, or the calls would not meet an unknown user.
    const std::string nobodyHere = "tesk-no-such-user-8x";
    struct Case {
        // A plain function pointer takes only lambdas without captures, which the unary plus
        // converts, so the user name is passed as an argument.
        void (*call)(const std::string&);
        RunVZHelperError::Kind kind;
        std::string message;
    } cases[] = {
        // The runner's switch says what its launch contract says.
        {+[](const std::string& u) { (void)RunVZHelper::setProcessOwner(u); }, RunVZHelperError::Kind::failedSetup,
         "Failed to setup runvz process: cannot get uid and gid"},
        {+[](const std::string& u) { RunVZHelper::setBundleOwner(test::engineLayout(), u, "vm1"); },
         RunVZHelperError::Kind::unknownMachineUser,
         "the machine user " + nobodyHere + " named in TESK_ENGINE_VIRTUAL_MACHINE_USER does not exist"},
    };
    for (const auto& c : cases) {
        try {
            c.call(nobodyHere);
            FAIL() << "expected " << c.message;
        } catch (const RunVZHelperError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.errorMessage(), c.message);
        }
    }
}

TEST(RunVZHelper, ExecOfMissingProgramThrows) {
    try {
        // A successful exec replaces the process and never returns, so reaching the next line is
        // already a failure.
        RunVZHelper::exec("/nonexistent/runvz", {"runvz", "vm1"});
        FAIL() << "exec returned";
    } catch (const RunVZHelperError& e) {
        EXPECT_EQ(e.kind(), RunVZHelperError::Kind::failedExec);
    }
    // A bare name without a slash must fail too; here the exception type is checked, not its kind.
    EXPECT_THROW(RunVZHelper::exec("tesk-not-on-any-path", {"x"}), RunVZHelperError);
}

}  // namespace
}  // namespace tesk
