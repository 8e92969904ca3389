// The per-start settings: how a start resolves them against a stored
// machine, and that what a resolved start hands on resolves to the same.

#include <gtest/gtest.h>

#include "Support/EngineLayout.hpp"
#include "TeskEngineCore/VM/MachineSettings.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"
#include "TeskEngineCore/VM/VMStartOptions.hpp"
#include "VMTestSupport.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

class StartOptionsTest : public vmtest::VMTest {};

VMStartOptions headless() {
    VMStartOptions options;
    options.disableGraphicalConsole = true;
    options.recovery = true;
    options.vncPort = 5901;
    options.mounts = {"/a:/b", "/c d:/e"};
    options.netInterface = "en0";
    return options;
}

VMStartOptions window() {
    VMStartOptions options;
    options.enableDynamicResolution = true;
    options.vncPort = 0;
    return options;
}

// The command line resolves a start and hands its settings to the runner
// (as runner flags or a request), which resolves them again: each setting
// must come out as it went in, whichever of the two resolved it.
TEST_F(StartOptionsTest, WhatAResolvedStartHandsOnResolvesToTheSame) {
    const GlobalConfig& layout = test::engineLayout();
    vmtest::makeFixtureBundle("vm1");
    const std::vector<fs::path> disks = {"/disks/x.aimg"};
    struct Case {
        const char* what;
        VMStartOptions options;
    };
    const Case cases[] = {{"defaults", VMStartOptions{}}, {"headless", headless()}, {"window", window()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const VMRuntimeConfiguration first = resolveStart(layout, "vm1", c.options, disks).first;
        EXPECT_EQ(first.disableGraphicalConsole, c.options.disableGraphicalConsole);
        EXPECT_EQ(first.dynamicResolution, c.options.enableDynamicResolution);
        EXPECT_EQ(first.recovery, c.options.recovery);
        EXPECT_EQ(first.vncPort, c.options.vncPort);
        EXPECT_EQ(first.netInterface, c.options.netInterface);
        EXPECT_EQ(first.mounts, Mount::parse(c.options.mounts));
        EXPECT_EQ(first.attachedDisks.back(), disks.back());

        const VMStartOptions handedOn = VMStartOptions::of(first);
        EXPECT_EQ(handedOn, c.options);
        const VMRuntimeConfiguration second = resolveStart(layout, "vm1", handedOn, disks).first;
        EXPECT_EQ(second.toJSON(), first.toJSON());
        EXPECT_EQ(VMStartOptions::of(second), handedOn);
    }
}

// A mount's tag is the guest's business: the text handed on is "<src>:<dst>".
TEST_F(StartOptionsTest, AMountIsHandedOnAsSourceColonDestination) {
    VMRuntimeConfiguration configuration("vm1");
    configuration.mounts = {Mount("/a", "/b", std::string("tag")), Mount("/c d", "/e")};
    EXPECT_EQ(VMStartOptions::of(configuration).mounts, (std::vector<std::string>{"/a:/b", "/c d:/e"}));
}

// A machine of the older single-file form is converted before its start is
// resolved, whichever caller starts it; a mount text that is not
// "<src>:<dst>" fails the start.
TEST_F(StartOptionsTest, AStartConvertsTheOlderFormAndRefusesABrokenMount) {
    const GlobalConfig& layout = test::engineLayout();
    VMProperties legacy;
    legacy.settings().cpu = 3;
    legacy.hardwareModel = {1, 2};
    legacy.machineIdentifier = {3, 4};
    const fs::path dir = vmtest::makeBundle("old", legacy.encoded());

    const VMRuntimeConfiguration resolved = resolveStart(layout, "old", headless()).first;
    EXPECT_EQ(resolved.cpu, 3);
    EXPECT_EQ(resolved.vncPort, 5901);
    EXPECT_EQ(VMRuntimeConfiguration::read(dir / "config.json").cpu, 3);  // stored in the current form
    EXPECT_TRUE(fs::exists(dir / "metadata.json"));

    for (const char* text : {"/only-one", "/a:/b:/c", ":"}) {
        SCOPED_TRACE(text);
        VMStartOptions broken;
        broken.mounts = {"/fine:/too", text};
        EXPECT_THROW(resolveStart(layout, "old", broken), MountError);
    }
}

}  // namespace
}  // namespace tesk
