/*
 * Checks how the runner's and the command line's application shells launch, reopen and quit,
 * without ending the test program. Each test installs a shell's delegate and menu on the shared
 * application object, calls the launch callback itself and replaces termination with a counter.
 * The test thread acts as the main thread, so work queued for it runs only when a test drains the
 * main loop. State such as fullUI must be set before the launch, and a termination handler before
 * terminate().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Platform/AppKit/MainThread.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "RunVZ/UI/RunVZApp.hpp"
#include "TeskEngine/TeskEngineApp.hpp"
#include "WindowTestSupport.hpp"

namespace tesk {
namespace {

using cli::TeskEngineApp;
using platform::NSApplicationTerminateReply;
using test::WindowTest;

// A window in the Dock still counts as open here, a closed one doesn't, even if the application
// still lists it.
size_t openWindows(platform::NSApplication& app) {
    size_t n = 0;
    for (const auto& w : app.windows()) n += w->isOpen();
    return n;
}

class RunnerShellTest : public WindowTest {
protected:
    // Installs the scene and delegate as a launch would, then launches.
    void launch() {
        // The shell is gone when launch() returns; the fixture keeps the delegate so that tests
        // can go on calling it.
        runvz::RunVZApp shell;
        delegate = shell.appDelegate.delegate();
        app.setDelegate(delegate);
        app.setMainMenu(platform::mainMenuForScene(shell.body()));
        // Takes the place of ending the process, so a test can count how often termination went
        // through.
        app.setTerminationAction([this] { ++terminations; });
        delegate->applicationDidFinishLaunching(app);
        test::drainMainLoop();
    }
    std::shared_ptr<runvz::AppDelegate> delegate;
    int terminations = 0;
};

TEST_F(RunnerShellTest, WithoutFullUIStartsHiddenWithoutWindowOrQuitItem) {
    launch();
    EXPECT_TRUE(app.isHidden());
    EXPECT_TRUE(app.windows().empty());
    EXPECT_TRUE(app.mainMenu().empty());
    // A Console request shows the window.
    VMViewWindowController::shared().toggleGraphicalConsoleWindow();
    // The request has to undo the hidden start as well: besides opening a window it shows the
    // application and makes it a regular one.
    EXPECT_EQ(openWindows(app), 1u);
    EXPECT_FALSE(app.isHidden());
    EXPECT_EQ(app.activationPolicy(), platform::NSApplicationActivationPolicy::regular);
}

TEST_F(RunnerShellTest, WithFullUIShowsTheWindowAndTheQuitItem) {
    // Must come before launch(), which builds the menu and decides about the window.
    state.fullUI.set(true);
    launch();
    EXPECT_EQ(openWindows(app), 1u);
    EXPECT_TRUE(app.isActive());
    ASSERT_EQ(app.mainMenu().size(), 1u);
    EXPECT_EQ(app.mainMenu()[0].title, "Quit App") << "the test program has no bundle name";
    EXPECT_EQ(app.mainMenu()[0].keyEquivalent, "q");
    // Choosing the item takes the whole way through termination. No handler is set, so the counter
    // goes up before the call returns.
    EXPECT_TRUE(app.performMenuItem("Quit App"));
    EXPECT_EQ(terminations, 1);
}

TEST(RunnerShellQuitTitle, NamesTheBundleOrApp) {
    EXPECT_EQ(runvz::RunVZApp::quitCommandTitle("Tesk Engine Runner"), "Quit Tesk Engine Runner");
    EXPECT_EQ(runvz::RunVZApp::quitCommandTitle(std::nullopt), "Quit App");
}

TEST_F(RunnerShellTest, ReopenMakesAWindowOnlyWhenNoneIsVisible) {
    launch();
    app.reopen();
    EXPECT_EQ(openWindows(app), 1u);
    app.reopen();
    EXPECT_EQ(openWindows(app), 1u) << "a visible window: none more";
    VMViewWindowController::shared().controller()->window()->miniaturize();
    app.reopen();
    // The miniaturized window stays open, so the new one brings the count to two.
    EXPECT_EQ(openWindows(app), 2u) << "a window in the Dock is not visible";
}

TEST_F(RunnerShellTest, TerminationWithoutHandlerIsImmediate) {
    launch();
    EXPECT_EQ(delegate->applicationShouldTerminate(app), NSApplicationTerminateReply::terminateNow);
    app.terminate();
    EXPECT_EQ(terminations, 1);
}

// The handler runs off the main thread and is held at two points: its sync() needs this thread to
// drain the main loop, and its wait needs release. That lets the test look at the application
// while termination is pending, then see the reply arrive after the handler has finished.
TEST_F(RunnerShellTest, TerminationWithHandlerIsLaterAndRepliedAfterIt) {
    launch();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Starts as true so that a handler that never ran can't pass the final check that it was off
    // the main thread.
    std::atomic<bool> handlerOnMain{true}, handlerDone{false};
    state.terminationHandler = [&] {
        handlerOnMain = platform::isMainThread();
        // The handler's own hop to the main thread must get through.
        platform::DispatchQueue::main().sync([&] { state.status.set("Stopped"); });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        handlerDone = true;
    };
    app.terminate();
    EXPECT_TRUE(app.isTerminationPending());
    // Polling has to drain the loop itself. Waiting without it would block the handler in sync()
    // for good, as no one else runs the main queue.
    ASSERT_TRUE(test::eventually(
        [&] {
            test::drainMainLoop();
            return state.status.get() == "Stopped";
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(terminations, 0) << "no reply while the handler runs";
    {
        // Changed under the mutex so that the handler can't miss the wake-up between testing
        // release and going to sleep.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The reply also needs the main loop, hence draining again until the counter moves.
    ASSERT_TRUE(test::eventually(
        [&] {
            test::drainMainLoop();
            return terminations == 1;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(handlerDone);
    EXPECT_FALSE(handlerOnMain);
    EXPECT_FALSE(app.isTerminationPending());
}

// Uses the plain window fixture because launch() in the runner's fixture installs the other shell.
TEST_F(WindowTest, CommandLineShellOpensAWindowAtLaunchAndOnReopenAndQuitsAtOnce) {
    TeskEngineApp shell;
    auto delegate = shell.appDelegate.delegate();
    app.setDelegate(delegate);
    app.setMainMenu(platform::mainMenuForScene(shell.body()));
    int terminations = 0;
    app.setTerminationAction([&] { ++terminations; });
    EXPECT_TRUE(app.mainMenu().empty());

    delegate->applicationDidFinishLaunching(app);
    EXPECT_EQ(openWindows(app), 1u);
    app.reopen();
    EXPECT_EQ(openWindows(app), 1u);

    auto first = VMViewWindowController::shared().controller()->window();
    first->performClose();
    EXPECT_EQ(openWindows(app), 0u);
    app.reopen();
    EXPECT_EQ(openWindows(app), 1u);
    // A closed window is not brought back: reopening makes a different one.
    EXPECT_NE(VMViewWindowController::shared().controller()->window(), first);

    // A handler is set only to prove that this shell ignores it; running it would fail the test.
    state.terminationHandler = [] { FAIL() << "the command line's shell runs no handler"; };
    EXPECT_EQ(delegate->applicationShouldTerminate(app), NSApplicationTerminateReply::terminateNow);
    app.terminate();
    EXPECT_EQ(terminations, 1);
}

}  // namespace
}  // namespace tesk

namespace tesk {
namespace {

TEST(BundleNames, TheBuildNamesBothBundles) {
    const std::filesystem::path app = TESK_APP_BUNDLE;
    struct Case {
        std::filesystem::path bundle;
        const char* name;
    };
    // The runner's bundle lies inside the application's, so both names are read from the one built
    // tree.
    for (const auto& c : {Case{app, "Tesk Engine"}, Case{app / "Contents/Helpers/Tesk Engine Runner.app", "Tesk Engine Runner"}}) {
        SCOPED_TRACE(c.bundle.string());
        auto info = platform::MainBundle::infoDictionaryOfBundle(c.bundle);
        ASSERT_TRUE(info);
        auto it = info->find(platform::MainBundle::bundleNameKey);
        ASSERT_NE(it, info->end());
        ASSERT_TRUE(it->second.get<std::string>());
        EXPECT_EQ(*it->second.get<std::string>(), c.name);
    }
    // A directory that exists but is no bundle gives no dictionary.
    EXPECT_FALSE(platform::MainBundle::infoDictionaryOfBundle(app / "Contents/MacOS"));
}

}  // namespace
}  // namespace tesk
