/*
 * Checks the shared VMState that the window code observes: its first values, when its observers
 * are told of a write, and what configure copies into it. Because the state is one object per
 * process, the initial values are checked in a child process, while the other tests work on it
 * through the fixture's state. Each property has its own publisher, and objectWillChange covers
 * the state as a whole.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCoreUI/GUI/VMView.hpp"
#include "TeskEngineCoreUI/WindowTestSupport.hpp"

namespace tesk {
namespace {

using test::WindowTest;

TEST(VMStateFirstUse, StartsWithItsInitialValues) {
    // The threadsafe style starts the test binary again for the child. A plain fork would inherit
    // the singleton as earlier tests had left it. The child can report only through its exit code:
    // 0 if all values match, 1 if any differs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so nothing else has touched the singleton.
    EXPECT_EXIT(
        {
            auto& s = VMState::shared();
            bool ok = s.displayWidth.get() == 1920 && s.displayHeight.get() == 1080 && !s.dynamicResolution.get() &&
                      !s.disableGraphicalConsole.get() && !s.fullUI.get() && s.name.get() == "None" &&
                      s.status.get() == "None" && !s.vmInstance.get() && !s.macAddress.get() &&
                      !s.netInterface.get() && !s.terminationHandler &&
                      VMView::windowTitle(s) == "Tesk Engine | None | None";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The two channels differ in timing: objectWillChange fires while the old value is still stored,
// and the publisher hands over the new one. Starting from "None", the first write shows "None" to
// the former and "Running" to the latter. Equal writes are not filtered out, and modify notifies
// just as set does.
TEST_F(WindowTest, ObserversHearOfAChangeBeforeTheStoreAndOfEqualWrites) {
    std::vector<std::string> seenAtWillChange, published;
    auto will = state.objectWillChange().sink([&] { seenAtWillChange.push_back(state.status.get()); });
    auto values = state.status.publisher().sink([&](const std::string& v) { published.push_back(v); });
    state.status.set("Running");
    state.status.set("Running");
    state.status.modify([](std::string& s) { s += "!"; });
    EXPECT_EQ(seenAtWillChange, (std::vector<std::string>{"None", "Running", "Running"}));
    EXPECT_EQ(published, (std::vector<std::string>{"Running", "Running", "Running!"}));
    EXPECT_EQ(state.status.get(), "Running!");

    // Releasing the handle ends the subscription, so the fourth write leaves the count at 3.
    will.reset();
    state.status.set("Stopped");
    EXPECT_EQ(seenAtWillChange.size(), 3u) << "a dropped subscription hears nothing";
}

TEST_F(WindowTest, ConfigureCopiesInOrderAndClearsTheInterface) {
    test::TempDir dir;
    VMRuntimeConfiguration configuration("copied-vm", dir.path());
    configuration.displayWidth = 2560;
    configuration.displayHeight = 1600;
    configuration.dynamicResolution = true;
    configuration.disableGraphicalConsole = true;
    configuration.netInterface = std::nullopt;
    // These values are seeded so that the result tells cleared from untouched: configure has to
    // remove the interface, but keep the status, the full UI flag and the termination handler.
    state.netInterface.set("en0");
    state.status.set("Running");
    state.fullUI.set(true);
    auto handler = [] {};
    state.terminationHandler = handler;

    // Declared before the subscriptions so that it is destroyed after them, since their sinks
    // append to it by reference.
    std::vector<std::string> order;
    std::vector<platform::Cancellable> subscriptions;
    auto record = [&](auto& property, const char* name) {
        subscriptions.push_back(property.publisher().sink([&order, name](const auto&) { order.push_back(name); }));
    };
    // All ten properties are recorded, including those configure should leave alone; an unexpected
    // write to status or fullUI would then appear in the order.
    record(state.displayWidth, "displayWidth");
    record(state.displayHeight, "displayHeight");
    record(state.dynamicResolution, "dynamicResolution");
    record(state.disableGraphicalConsole, "disableGraphicalConsole");
    record(state.fullUI, "fullUI");
    record(state.name, "name");
    record(state.status, "status");
    record(state.vmInstance, "vmInstance");
    record(state.macAddress, "macAddress");
    record(state.netInterface, "netInterface");

    auto machine = test::standInMachine();
    VMState::configure(configuration, machine);
    // The interface comes first and is published even though its new value is empty.
    EXPECT_EQ(order, (std::vector<std::string>{"netInterface", "vmInstance", "name", "displayWidth", "displayHeight",
                                               "dynamicResolution", "disableGraphicalConsole", "macAddress"}));
    EXPECT_FALSE(state.netInterface.get());
    EXPECT_EQ(state.vmInstance.get(), machine);
    EXPECT_EQ(state.name.get(), "copied-vm");
    EXPECT_EQ(state.displayWidth.get(), 2560);
    EXPECT_EQ(state.displayHeight.get(), 1600);
    EXPECT_TRUE(state.dynamicResolution.get());
    EXPECT_TRUE(state.disableGraphicalConsole.get());
    EXPECT_EQ(state.macAddress.get(), configuration.macAddress.string());
    EXPECT_EQ(state.status.get(), "Running");
    EXPECT_TRUE(state.fullUI.get());
    EXPECT_TRUE(state.terminationHandler);

    // A second call replaces the first one's values, and a null machine clears the stored one.
    configuration.netInterface = "en1";
    VMState::configure(configuration, nullptr);
    EXPECT_EQ(state.netInterface.get(), "en1");
    EXPECT_FALSE(state.vmInstance.get());
}

}  // namespace
}  // namespace tesk
