// The machine core with the real simulated guest: life cycle, output lines,
// guest-initiated stops and crashes, waiting for a stop, recreate.

#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/Home/PlatformHome.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedGuest.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "RuntimeTestSupport.hpp"
#include "Support/EngineLayout.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineCore/VM/VNC.hpp"
#include "TeskEngineCore/VM/VirtualMachineConfiguration.hpp"
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"

namespace tesk {
namespace {

using namespace runtimetest;
using platform::VZError;
using platform::VZVirtualMachineState;

// Runs machine cores against a simulated guest that is a real child process, and checks what the
// host sees of it. Most tests create a bundle, make a core on it and start it, then steer the
// guest through host calls or guest commands and read the outcome from its event log, a recording
// delegate, captured output or /proc. The lock on the auxiliary storage file ties many of them
// together: it is held while the machine runs, keeps a second machine out and lets others wait for
// the stop. Faults are injected through the settings, and replacing the settings removes them.
class MachineCoreTest : public RuntimeTest {};

// Probes by trying to take the lock without blocking. An flock belongs to the open file, not to
// the process, so the probe conflicts even with a lock held by this same process. A lock the probe
// does get is released by the close.
bool isAuxiliaryStorageLocked(const VMRuntimeConfiguration& configuration) {
    int fd = ::open(configuration.diskAuxURL().c_str(), O_RDONLY | O_CLOEXEC);
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

// Signal 0 delivers nothing and only checks that the process is there. A zombie still counts as
// existing, so false after a stop also shows that the child was reaped.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

// What a pause, resume or stop hands its completion handler; the calls
// return at once, the handlers run on the main queue.
struct Outcome {
    // Set when the operation succeeded, null when it was refused.
    std::shared_ptr<platform::VZVirtualMachine> machine;
    // Null on success.
    std::exception_ptr error;
};

// Turns the asynchronous call into a blocking one. It must not be called on the main thread: the
// handler runs on the main queue and could not run while that thread waits here.
Outcome pauseOrResume(VirtualMachineCore& core, bool pause) {
    std::promise<Outcome> outcome;
    auto handler = [&](std::shared_ptr<platform::VZVirtualMachine> m, std::exception_ptr e) {
        outcome.set_value({std::move(m), e});
    };
    if (pause) {
        core.pauseVM(handler);
    } else {
        core.resumeVM(handler);
    }
    // Waiting here also keeps the promise alive until the handler, which holds it by reference,
    // has used it.
    return outcome.get_future().get();
}

// Blocks like pauseOrResume() and has the same limit about the main thread. A null result means
// the machine stopped.
std::exception_ptr stopOutcome(VirtualMachineCore& core) {
    std::promise<std::exception_ptr> stopped;
    core.stopVM([&](std::exception_ptr e) { stopped.set_value(e); });
    return stopped.get_future().get();
}

TEST_F(MachineCoreTest, StartsAndStopsTheGuestProcessHoldingTheAuxiliaryStorage) {
    auto configuration = makeInstalledBundle("build-1");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto core = makeCore(configuration, delegate);
    auto machine = core->vmInstance();
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->state(), VZVirtualMachineState::stopped);
    EXPECT_FALSE(machine->guestProcessIdentifier());
    // Creating the machine does not take the lock; only the start does.
    EXPECT_FALSE(isAuxiliaryStorageLocked(configuration));

    core->start(false);
    EXPECT_EQ(machine->state(), VZVirtualMachineState::running);
    // Read while the guest runs, because the check after the stop needs the number of the process
    // that is gone by then.
    auto pid = machine->guestProcessIdentifier();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(isAuxiliaryStorageLocked(configuration));
    ASSERT_TRUE(waitForGuestEvent("build-1", [](const json& e) { return e["event"] == "boot"; }));
    auto boot = guestEvents("build-1").front();
    EXPECT_EQ(boot["recovery"], false);
    EXPECT_EQ(boot["installed"], true);
    EXPECT_EQ(boot["ports"], 1);

    core->stop();
    EXPECT_EQ(machine->state(), VZVirtualMachineState::stopped);
    EXPECT_FALSE(processExists(*pid));  // reaped, not a zombie
    EXPECT_FALSE(isAuxiliaryStorageLocked(configuration));
    // A stop made by the host is not reported to the delegate as a guest stop.
    EXPECT_EQ(delegate->guestStops(), 0);
    EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(MachineCoreTest, TheGuestGetsOnlyItsConsolePortsAndLifeline) {
    auto configuration = makeInstalledBundle("fds");
    // Something the guest must not inherit.
    int stray = ::open("/dev/null", O_RDONLY);
    auto core = makeCore(configuration);
    // The stray descriptor was opened without close-on-exec, so a plain fork and exec would hand
    // it on to the guest.
    core->start(false);
    // Waits until the guest has opened its own files, so that the listing below is complete.
    ASSERT_TRUE(waitUntilReady("fds", *core->vmInstance()));
    auto pid = *core->vmInstance()->guestProcessIdentifier();
    std::vector<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.push_back(entry.path().filename().string());
    }
    // 0-2 /dev/null, 3/4 the one port, 5 the lifeline, plus what the guest
    // opened itself (event file, control socket, signal descriptor).
    for (const auto& fd : {"3", "4", "5"}) EXPECT_NE(std::find(fds.begin(), fds.end(), fd), fds.end()) << fd;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    for (const auto& fd : fds) {
        auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd).string();
        // An inherited descriptor would share the host's flock, and the storage could then stay
        // locked after the host closed its own copy.
        EXPECT_EQ(target.find("disk-aux.img"), std::string::npos) << fd << " -> " << target;
    }
    // Six descriptors from 0 to 5 plus the three the guest opens itself make nine; a leaked one
    // would be the tenth.
    EXPECT_LE(fds.size(), 9u);
    ::close(stray);
    core->stop();
}

TEST_F(MachineCoreTest, RecoveryBootsRunNoTools) {
    auto configuration = makeInstalledBundle("recovery-vm");
    auto core = makeCore(configuration);
    core->start(true);
    ASSERT_TRUE(waitUntilReady("recovery-vm", *core->vmInstance()));
    auto events = guestEvents("recovery-vm");
    EXPECT_EQ(events.front()["recovery"], true);
    // "sent" marks a message from the guest's tools, so a recovery boot must not log a single one.
    for (const auto& e : events) EXPECT_NE(e["event"], "sent") << e.dump();
    core->stop();

    // The same core gets a new machine for the normal boot.
    core->recreate(nullptr);
    core->start(false);
    // The recovery boot logged no "sent" event, so a match can only come from this second boot.
    ASSERT_TRUE(waitForGuestEvent("recovery-vm", [](const json& e) {
        return e["event"] == "sent" && e["message"]["action"] == "vm_initialize";
    }));
    core->stop();
}

TEST_F(MachineCoreTest, GuestShutdownAndCrashReachTheDelegate) {
    auto configuration = makeInstalledBundle("guest-stop");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto core = makeCore(configuration, delegate);
    core->start(false);
    ASSERT_TRUE(waitUntilReady("guest-stop", *core->vmInstance()));
    EXPECT_EQ(guestCommand("guest-stop", {{"command", "shutdown"}})["ok"], true);
    // The count covers guest stops and errors together: one call after the shutdown, two after the
    // crash further down.
    ASSERT_TRUE(delegate->waitForCalls(1));
    EXPECT_EQ(delegate->guestStops(), 1);
    EXPECT_TRUE(delegate->errors().empty());
    EXPECT_EQ(core->vmInstance()->state(), VZVirtualMachineState::stopped);
    EXPECT_FALSE(isAuxiliaryStorageLocked(configuration));

    // The stopped machine starts again and then crashes.
    core->start(false);
    ASSERT_TRUE(waitUntilReady("guest-stop", *core->vmInstance()));
    EXPECT_EQ(guestCommand("guest-stop", {{"command", "crash"}})["ok"], true);
    ASSERT_TRUE(delegate->waitForCalls(2));
    // Still one, so the second call was the error and the crash was not reported as a normal stop.
    EXPECT_EQ(delegate->guestStops(), 1);
    ASSERT_EQ(delegate->errors().size(), 1u);
    EXPECT_NE(delegate->errors()[0].find("signal"), std::string::npos);
    // A crash leaves the machine in the error state, while a shutdown leaves it stopped.
    EXPECT_EQ(core->vmInstance()->state(), VZVirtualMachineState::error);
}

TEST_F(MachineCoreTest, StopRequestsAreObeyedOrIgnoredAsTheGuestDecides) {
    for (bool obey : {true, false}) {
        SCOPED_TRACE(obey);
        // Set before the start, so the guest of this round boots with the chosen behaviour.
        setSettings({{"guest", {{"obeyStopRequests", obey}}}});
        const std::string name = obey ? "obeys" : "ignores";
        auto configuration = makeInstalledBundle(name);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto core = makeCore(configuration, delegate);
        core->start(false);
        ASSERT_TRUE(waitUntilReady(name, *core->vmInstance()));
        core->requestStopVM();
        // The request reaches the guest in both cases; only what the guest does next differs.
        ASSERT_TRUE(waitForGuestEvent(name, [](const json& e) { return e["event"] == "stopRequested"; }));
        if (obey) {
            ASSERT_TRUE(delegate->waitForCalls(1));
            EXPECT_EQ(delegate->guestStops(), 1);
        } else {
            // The guest answered the request and keeps running.
            EXPECT_EQ(guestCommand(name, {{"command", "send"}, {"message", json::object()}})["ok"], true);
            EXPECT_EQ(core->vmInstance()->state(), VZVirtualMachineState::running);
            // The host can still stop a guest that ignores requests, and again the delegate hears
            // of no guest stop.
            core->stop();
            EXPECT_EQ(delegate->guestStops(), 0);
        }
    }
}

// A stop request sent the moment the start returns, on a fresh boot and on
// one after a stop as a restart does, reaches the guest's handler: the guest
// shuts down cleanly instead of dying of the request's signal.
TEST_F(MachineCoreTest, AStopRequestRightAfterAStartShutsTheGuestDownCleanly) {
    auto configuration = makeInstalledBundle("quick-stop");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto core = makeCore(configuration, delegate);
    for (int round = 1; round <= 20; ++round) {
        // Odd rounds start once, even rounds start, stop and start again before the request.
        const bool restart = round % 2 == 0;
        SCOPED_TRACE(testing::Message() << "round " << round << (restart ? " (restart)" : " (start)"));
        if (restart) {
            core->start(false);
            core->stop();
        }
        core->start(false);
        core->requestStopVM();
        // The delegate's count adds up over the rounds. The extra host stop in even rounds adds
        // nothing, so after round 4, for example, exactly four guest stops are expected.
        ASSERT_TRUE(delegate->waitForCalls(size_t(round)));
        EXPECT_EQ(delegate->guestStops(), round);
        ASSERT_TRUE(delegate->errors().empty()) << delegate->errors().front();
        EXPECT_EQ(core->vmInstance()->state(), VZVirtualMachineState::stopped);
    }
}

// The simulated host records a NAT machine's lease under a lock it waits for
// only so long. A lock held past that wait delays the lease; once the lock is
// free the lease is recorded after all, and the failure is said once.
TEST_F(MachineCoreTest, ALeaseBlockedByAHeldLockIsRecordedOnceTheLockIsFree) {
    // A short lock wait makes the failure come quickly, and no lease delay means the first attempt
    // happens at once.
    setSettings({{"networkLockWaitMs", 100}, {"leaseDelayMs", 0}});
    const auto settings = platform::VZSettings::current();
    // The lock file lies beside the lease file, so the directory has to exist before it can be
    // opened.
    std::filesystem::create_directories(settings.dhcpLeasesFile.parent_path());
    const std::string lockPath = settings.dhcpLeasesFile.string() + ".lock";
    int held = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // Taken on a descriptor of the test's own, so it blocks the simulated network although both
    // live in the same process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Shared with the reporter, which may still run after a failed assertion.
    struct Reports {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto reports = std::make_shared<Reports>();
    platform::VZSimulatedNetwork::setFailureReporter([reports](const std::string& problem) {
        std::lock_guard lock(reports->mutex);
        reports->lines.push_back(problem);
    });
    // Returns a copy made under the mutex, so callers can read it while the reporter adds lines.
    auto reported = [reports] {
        std::lock_guard lock(reports->mutex);
        return reports->lines;
    };
    auto leases = [&] {
        try {
            return platform::VZSimulatedNetwork::readLeaseFile(settings);
        } catch (const std::exception&) {
            // An unreadable lease file counts as having no lease yet, so the polling below simply
            // tries again.
            return std::string();
        }
    };

    auto configuration = makeInstalledBundle("lease-later");
    auto core = makeCore(configuration);
    core->start(false);
    // The start itself succeeds despite the blocked lease; the problem arrives only through the
    // reporter.
    ASSERT_TRUE(test::eventually([&] { return !reported().empty(); }, std::chrono::seconds(20)));
    EXPECT_NE(reported().front().find("stayed locked by another process for 100 ms"), std::string::npos)
        << reported().front();
    EXPECT_EQ(leases().find("name=lease-later"), std::string::npos);
    ::close(held);
    // Closing the descriptor released the lock, and the lease must now turn up without another
    // start.
    EXPECT_TRUE(test::eventually([&] { return leases().find("name=lease-later") != std::string::npos; },
                                 std::chrono::seconds(20)))
        << leases();
    // Still one report after the lease was recorded, so the wait is not reported over and over.
    EXPECT_EQ(reported().size(), 1u);
    core->stop();
    // The reporter is set for the whole process and would otherwise go on receiving reports from
    // later tests.
    platform::VZSimulatedNetwork::setFailureReporter(nullptr);
}

TEST_F(MachineCoreTest, RefusedStopRequestIsPrintedOnStandardOutput) {
    auto configuration = makeInstalledBundle("not-running");
    auto core = makeCore(configuration);
    std::string out;
    {
        // Captures at the level of the file descriptor.
        CapturedFd captured(1);
        // The machine was never started, so the request is refused, with a printed line instead of
        // an exception.
        core->requestStopVM();
        // A task after the request has run once the request has.
        std::promise<void> flushed;
        platform::DispatchQueue::main().async([&] { flushed.set_value(); });
        flushed.get_future().wait();
        out = captured.text();
    }
    EXPECT_EQ(out, "Cannot request a stop of a virtual machine that is stopped.\n");
}

TEST_F(MachineCoreTest, StopPauseAndResumePrintTheirLines) {
    auto configuration = makeInstalledBundle("build-1");
    auto core = makeCore(configuration);
    core->start(false);
    const pid_t pid = *core->vmInstance()->guestProcessIdentifier();
    // Reads the state letter from /proc. The process name stands in parentheses and may itself
    // contain spaces or parentheses, so the search starts from the last ")". In "812 (guest) T 1"
    // that is index 10, and two further on, at index 12, is the letter T. Without a ")" the result
    // is a question mark.
    auto processState = [pid] {
        auto stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return close == std::string::npos ? '?' : stat[close + 2];
    };

    std::string out, err;
    {
        CapturedFd capturedOut(1), capturedErr(2);
        auto paused = pauseOrResume(*core, true);
        EXPECT_EQ(paused.machine, core->vmInstance());
        EXPECT_FALSE(paused.error);
        // T is the state of a process stopped by a signal. It is polled because the kernel may
        // show it a moment later.
        EXPECT_TRUE(test::eventually([&] { return processState() == 'T'; }, std::chrono::seconds(10)));
        EXPECT_EQ(core->vmInstance()->state(), VZVirtualMachineState::paused);

        auto again = pauseOrResume(*core, true);  // not running: refused
        EXPECT_FALSE(again.machine);
        EXPECT_TRUE(again.error);

        auto resumed = pauseOrResume(*core, false);
        EXPECT_EQ(resumed.machine, core->vmInstance());
        // Any other letter will do, since a resumed guest may be running or asleep.
        EXPECT_TRUE(test::eventually([&] { return processState() != 'T'; }, std::chrono::seconds(10)));

        EXPECT_FALSE(stopOutcome(*core));
        EXPECT_TRUE(stopOutcome(*core));  // stopped already: refused
        out = capturedOut.text();
        err = capturedErr.text();
    }
    // Only operations that succeeded print here; the two refused ones appear on standard error
    // with their reason.
    EXPECT_EQ(out, "VM build-1 Paused\nVM build-1 Resumed\nVM build-1 Stopped\n");
    EXPECT_EQ(err,
              "VM failed to pause: \n Cannot pause a virtual machine that is paused.\n"
              "Failed to stop VM: \n Cannot stop a virtual machine that is stopped.\n");
}

TEST_F(MachineCoreTest, InvalidTransitionsAndInjectedFailuresAreErrors) {
    auto configuration = makeInstalledBundle("faults");
    auto core = makeCore(configuration);
    EXPECT_THROW(core->stop(), VZError);  // not running

    // The delay makes the failure arrive after the start was begun, and start() still has to wait
    // for it and throw it.
    setSettings({{"faults", {{"start", {{"error", "injected start failure"}, {"delayMs", 20}}}}}});
    try {
        core->start(false);
        ADD_FAILURE() << "start succeeded";
    } catch (const VZError& error) {
        EXPECT_STREQ(error.what(), "injected start failure");
    }
    // A failed start must leave nothing behind: the machine is stopped and the lock is free, so
    // the start below can succeed.
    EXPECT_EQ(core->vmInstance()->state(), VZVirtualMachineState::stopped);
    EXPECT_FALSE(isAuxiliaryStorageLocked(configuration));

    // Replaces the settings as a whole, so the start fault is gone and only stopping fails.
    setSettings({{"faults", {{"stop", {{"error", "injected stop failure"}}}}}});
    core->start(false);
    EXPECT_THROW(core->start(false), VZError);  // already running
    EXPECT_THROW(core->stop(), VZError);
    // A failed stop leaves the guest running, so it can be tried again.
    EXPECT_EQ(core->vmInstance()->state(), VZVirtualMachineState::running);
    // Removes the fault, so the guest is really stopped before the test ends.
    setSettings(json::object());
    core->stop();
}

TEST_F(MachineCoreTest, UnreadableSettingsFailOperationsWithoutEndingTheProcess) {
    auto configuration = makeInstalledBundle("bad-settings");
    auto core = makeCore(configuration);
    core->start(false);
    // Without the override the settings come from the file in the platform home, which the test
    // can then damage.
    platform::VZSettings::setOverride(std::nullopt);
    std::filesystem::create_directories(platform::platformHome());
    test::writeFile(platform::platformHome() / "virtualization.json", "{broken");
    // The settings are read again for the operation, so a file broken after the start makes the
    // stop fail while the guest keeps running.
    EXPECT_THROW(core->stop(), VZError);
    EXPECT_TRUE(pauseOrResume(*core, true).error);
    // With no file there the settings are readable again, and the same machine can be stopped.
    std::filesystem::remove(platform::platformHome() / "virtualization.json");
    core->stop();
    test::writeFile(platform::platformHome() / "virtualization.json", "{broken");
    EXPECT_THROW(core->start(false), VZError);
    std::filesystem::remove(platform::platformHome() / "virtualization.json");
}

TEST_F(MachineCoreTest, SecondMachineOnTheSameAuxiliaryStorageCannotStart) {
    auto configuration = makeInstalledBundle("twice");
    auto first = makeCore(configuration);
    // Two cores may be created on one bundle; the conflict shows only when the second one starts.
    auto second = makeCore(configuration);
    first->start(false);
    EXPECT_THROW(second->start(false), VZError);
    first->stop();
    // The failed attempt did not spoil the second machine, which starts once the first has
    // released the storage.
    second->start(false);
    second->stop();
}

TEST_F(MachineCoreTest, WaitForStopElsewhereReturnsOnlyAfterTheStop) {
    auto configuration = makeInstalledBundle("waited");
    auto core = makeCore(configuration);
    core->start(false);
    auto machine = core->vmInstance();
    // The waiter opens the file on its own, as another process does; it
    // notes the machine's state the moment it returns.
    auto waiter = std::async(std::launch::async, [&] {
        MachineStore(test::engineLayout()).waitForStop("waited");
        return machine->state();
    });
    // The waiter may begin before or after this call. Either way it has to see the machine
    // stopped; returning early would show it still running.
    core->stop();
    EXPECT_EQ(waiter.get(), VZVirtualMachineState::stopped);
}

TEST_F(MachineCoreTest, WaitForStopInAnotherProcessReturnsAfterTheStop) {
    auto configuration = makeInstalledBundle("waited-elsewhere");
    auto core = makeCore(configuration);
    core->start(false);
    // flock(1) takes and releases the same blocking lock as waitForStop; the
    // marker is written only after the waiter started, so a waiter that did
    // not wait prints nothing.
    const auto marker = configuration.vmDataDirURL / "marker";
    test::ChildProcess waiter({"flock", configuration.diskAuxURL().string(), "-c", "cat '" + marker.string() + "'"});
    // Written while the machine still holds the lock, so a waiter released by the stop finds the
    // text.
    test::writeFile(marker, "stopping");
    core->stop();
    // The time limit keeps a lock that is not released from hanging the test.
    auto result = waiter.wait(std::chrono::seconds(20));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "stopping");
}

TEST_F(MachineCoreTest, RecreatesKeepTheOpenFileCount) {
    auto configuration = makeInstalledBundle("recreated");
    auto core = makeCore(configuration);
    // One full cycle before counting, so that files opened once and kept are already part of the
    // baseline.
    core->start(false);
    core->stop();
    core->recreate(nullptr);
    const size_t before = openFileCount();
    for (int i = 0; i < 20; ++i) {
        // Plain pointers are enough to compare identity, and unlike shared ones they do not keep
        // the old machine and its descriptors alive.
        auto oldMachine = core->vmInstance().get();
        auto oldChannel = core->communicators().front().get();
        core->start(false);
        core->stop();
        core->recreate(std::make_shared<RecordingDelegate>());
        EXPECT_NE(core->vmInstance().get(), oldMachine);
        EXPECT_NE(core->communicators().front().get(), oldChannel);
    }
    // At most as many: the count before may still hold a descriptor that
    // the first machine's threads were closing; a leak only ever adds.
    EXPECT_TRUE(test::eventually([&] { return openFileCount() <= before; }, std::chrono::seconds(10)))
        << openFileCount() << " open files, " << before << " before";
}

TEST_F(MachineCoreTest, FailedRecreateKeepsTheOldMachine) {
    auto configuration = makeInstalledBundle("kept");
    auto core = makeCore(configuration);
    auto machine = core->vmInstance();
    auto channels = core->communicators();
    auto delegate = std::make_shared<RecordingDelegate>();
    core->setVmDelegate(delegate);
    // The core was created before this fault is set, so it strikes only while the replacement is
    // being validated.
    setSettings({{"faults", {{"validate", {{"error", "no longer valid"}}}}}});
    EXPECT_THROW(core->recreate(std::make_shared<RecordingDelegate>()), VZError);
    // Nothing may be half replaced: the machine, its channels and the delegate are the same
    // objects as before, and the old machine still reports to the old delegate.
    EXPECT_EQ(core->vmInstance(), machine);
    EXPECT_EQ(core->communicators(), channels);
    EXPECT_EQ(core->vmDelegate(), delegate);
    EXPECT_EQ(machine->delegate(), delegate);
}

TEST_F(MachineCoreTest, TheMachineHoldsItsDelegateWeakly) {
    auto configuration = makeInstalledBundle("weak");
    auto delegate = std::make_shared<RecordingDelegate>();
    std::weak_ptr<RecordingDelegate> watch = delegate;
    auto core = makeCore(configuration, delegate);
    // Drops the test's own reference, leaving the core as the owner.
    delegate.reset();
    EXPECT_FALSE(watch.expired());  // the core keeps it
    // With the core's reference gone the object is destroyed, which proves that the machine did
    // not keep it alive.
    core->setVmDelegate(nullptr);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(core->vmInstance()->delegate(), nullptr);
}

TEST_F(MachineCoreTest, ChannelsFollowTheClipboardSetting) {
    auto configuration = makeInstalledBundle("channels");
    struct Case {
        std::optional<std::string> sharing;
        size_t channels;
    };
    // Only the exact text "true" adds the second channel; "TRUE", "1" and an unset variable all
    // leave one.
    for (const auto& c : std::vector<Case>{{std::nullopt, 1}, {"TRUE", 1}, {"1", 1}, {"true", 2}}) {
        SCOPED_TRACE(c.sharing.value_or("unset"));
        // Set before the core is made, which is when the channels are created, and undone at the
        // end of each round.
        test::ScopedEnv env("TESK_CLIPBOARD_SHARING", c.sharing);
        auto core = makeCore(configuration);
        ASSERT_EQ(core->communicators().size(), c.channels);
        EXPECT_EQ(core->vmConfig().serialPorts.size(), c.channels);
        EXPECT_EQ(core->clipboardListener().has_value(), c.channels == 2);
        if (c.channels == 1) {
            // A single channel can only be the daemon's, so it has that type from the start.
            EXPECT_EQ(core->communicators()[0]->type(), CommunicatorType::daemon);
            EXPECT_EQ(core->daemonCommunicator(), core->communicators()[0]);
        } else {
            // With two channels neither role is filled at creation: the first channel has no type,
            // and no daemon or agent can be looked up yet.
            EXPECT_FALSE(core->communicators()[0]->type());
            EXPECT_FALSE(core->daemonCommunicator());
        }
        EXPECT_FALSE(core->agentCommunicator());
    }
}

TEST_F(MachineCoreTest, StartVNCNeedsAPort) {
    auto configuration = makeInstalledBundle("no-vnc");
    auto core = makeCore(configuration);
    // The bundle names no VNC port, and the answer is a null pointer rather than an exception.
    EXPECT_EQ(core->startVNC(VNC::passwordFile(test::engineLayout())), nullptr);
}

TEST_F(MachineCoreTest, BlockingCallsRefuseTheMainThread) {
    auto configuration = makeInstalledBundle("main-thread");
    auto core = makeCore(configuration);
    std::promise<bool> refused;
    platform::DispatchQueue::main().async([&] {
        try {
            // start() waits for work that finishes on the main queue, so waiting on that queue
            // would block it for good; it throws std::logic_error instead.
            core->start(false);
            refused.set_value(false);
        } catch (const std::logic_error&) {
            refused.set_value(true);
        }
    });
    // Waiting here also keeps the captured locals alive until the queued task is done.
    EXPECT_TRUE(refused.get_future().get());
}

}  // namespace
}  // namespace tesk
