// The main-thread check of the window state, built with assertions on
// whatever configuration the rest is built in.

#include <gtest/gtest.h>

#include <thread>

#include "TeskEngineCoreUI/GUI/VMState.hpp"

namespace tesk {
namespace {

#ifdef NDEBUG
#error "these checks exist only with assertions on"
#endif

TEST(VMStateThreads, AWriteFromAWorkerStopsADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::thread([] { VMState::shared().status.set("Running"); }).join(), "Main thread checker");
    // The main thread itself may write.
    VMState::shared().status.set("Running");
    EXPECT_EQ(VMState::shared().status.get(), "Running");
}

}  // namespace
}  // namespace tesk
