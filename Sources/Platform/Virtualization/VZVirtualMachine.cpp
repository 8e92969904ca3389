/*
 * Runs a virtual machine as a child process: a simulated guest is forked and executed, and the
 * machine's state follows what becomes of that process. Start, stop, pause and resume read the
 * settings, then put a step on the machine's queue that checks a possible injected fault, acts and
 * calls the completion. All shared state sits in Impl behind one mutex, which is released before a
 * completion or delegate is called. Each start gets a run number and a detached thread that waits
 * for the process and sends the outcome back to the queue as guestEnded. Network addresses are
 * recorded on the global queue and tied to the same run number. An installation uses the same
 * states and storage lock, but has no process.
 */
#include "Platform/Virtualization/VZVirtualMachine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Home/PlatformHome.hpp"
#include "Platform/Posix/SystemCalls.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedGuest.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"

// Passed to execve, so the guest inherits the host's environment.
extern char** environ;

namespace tesk::platform {

std::string toString(VZVirtualMachineState state) {
    switch (state) {
        case VZVirtualMachineState::stopped: return "stopped";
        case VZVirtualMachineState::running: return "running";
        case VZVirtualMachineState::paused: return "paused";
        case VZVirtualMachineState::error: return "error";
        case VZVirtualMachineState::starting: return "starting";
        case VZVirtualMachineState::pausing: return "pausing";
        case VZVirtualMachineState::resuming: return "resuming";
        case VZVirtualMachineState::stopping: return "stopping";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler's switch
    // warning can point out a newly added state.
    return "unknown";
}

// The mutex guards every other field. It is not recursive, so code holding it must not call
// state(), a completion or the delegate, which may well call back into the machine.
struct VZVirtualMachine::Impl {
    mutable std::mutex mutex;
    VZVirtualMachineState state = VZVirtualMachineState::stopped;
    std::weak_ptr<VZVirtualMachineDelegate> delegate;
    pid_t pid = -1;
    int lifeline = -1;  // write end; the guest ends when it closes
    int auxiliaryLock = -1;
    uint64_t run = 0;  // counts starts, so late events of an old run are dropped
    // Set by stop before it kills the guest and cleared by each start that launches one. It lets
    // guestEnded tell a requested SIGKILL from a crash.
    bool hostStop = false;
    // The completion of a stop in progress, kept until guestEnded has seen the process collected.
    Completion pendingStop;
};

namespace {

using State = VZVirtualMachineState;

// The operation must read well before "a virtual machine": "request a stop of" gives "Cannot
// request a stop of a virtual machine that is paused."
VZError invalidState(const char* operation, State state) {
    return VZError(VZError::Code::invalidState,
                   std::string("Cannot ") + operation + " a virtual machine that is " + toString(state) + ".");
}

// Without a platform or auxiliary storage the path is empty, and opening it in
// lockAuxiliaryStorage fails with a VZError.
std::filesystem::path auxiliaryURL(const VZVirtualMachineConfiguration& configuration) {
    return configuration.platform && configuration.platform->auxiliaryStorage
               ? configuration.platform->auxiliaryStorage->url()
               : std::filesystem::path();
}

// The first storage device backed by a disk image counts as the main disk, so the order of the
// devices matters. The path is empty when there is none.
std::filesystem::path mainDiskURL(const VZVirtualMachineConfiguration& configuration) {
    for (const auto& device : configuration.storageDevices) {
        if (auto disk = std::dynamic_pointer_cast<const VZDiskImageStorageDeviceAttachment>(device.attachment)) {
            return disk->url();
        }
    }
    return {};
}

// Machines are named after their bundle directory.
std::string machineName(const VZVirtualMachineConfiguration& configuration) {
    // A disk at /vms/alpha/disk.img gives "alpha". The fallback "machine" is used only when there
    // is no disk image. The guest's spec and the lease entry both take this name.
    auto disk = mainDiskURL(configuration);
    return disk.empty() ? std::string("machine") : disk.parent_path().filename().string();
}

// The auxiliary storage belongs to one running machine at a time.
int lockAuxiliaryStorage(const std::filesystem::path& url) {
    // An flock lock belongs to this open of the file, so a second machine is refused even within
    // the same process. O_CLOEXEC keeps the guest from inheriting the lock and holding it past the
    // host's close.
    int fd = ::open(url.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw VZError(VZError::Code::invalidDiskImage,
                      "The auxiliary storage at " + url.string() + " cannot be opened: " + errnoText());
    }
    // LOCK_NB makes a storage in use fail at once with EWOULDBLOCK instead of blocking the caller.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may change errno.
        int err = errno;
        ::close(fd);
        throw VZError(VZError::Code::invalidDiskImage,
                      err == EWOULDBLOCK ? "The auxiliary storage at " + url.string() + " is in use by another virtual machine."
                                         : "The auxiliary storage at " + url.string() + " cannot be locked: " + errnoText(err));
    }
    // The caller owns the descriptor; closing it releases the lock.
    return fd;
}

// The caller takes over both: the process must be waited for, and the lifeline must stay open as
// long as the guest is to run.
struct Launched {
    pid_t pid;
    int lifeline;
};

// The console ports' handles in port order, read end before write end.
std::vector<int> consolePortHandles(const VZVirtualMachineConfiguration& configuration) {
    // The order is a contract with execGuest, which puts entry i at descriptor 3 + i. The handles
    // are only borrowed, and launchGuest does not close them in the host.
    std::vector<int> handles;
    for (const auto& port : configuration.serialPorts) {
        auto attachment = std::dynamic_pointer_cast<const VZFileHandleSerialPortAttachment>(port.attachment);
        if (!attachment) throw VZError(VZError::Code::invalidConfiguration, "A console port has no attachment.");
        handles.push_back(attachment->fileHandleForReading());
        handles.push_back(attachment->fileHandleForWriting());
    }
    return handles;
}

// The text becomes the guest's --spec argument. The port count also fixes where the lifeline is:
// two ports take descriptors 3 to 6, which leaves 7 for the lifeline.
std::string guestSpecText(const VZVirtualMachineConfiguration& configuration, bool recovery, const VZSettings& settings) {
    nlohmann::json spec = {
        {"name", machineName(configuration)},
        {"ports", configuration.serialPorts.size()},
        {"recovery", recovery},
        {"disk", mainDiskURL(configuration).string()},
        {"home", platformHome().string()},
        {"guest", settings.guest},
    };
    return spec.dump();
}

// In the forked child: lays out the descriptors and runs the guest; on
// failure writes errno to the report pipe. Only async-signal-safe calls.
[[noreturn]] void execGuest(char* const* argv, const std::vector<int>& kept, int report, int temporaryBase) {
    const int count = static_cast<int>(kept.size());
    int temporary[64];
    int n = std::min(count, 64);
    // All descriptors are first copied to numbers above any source or target. Moving them directly
    // could overwrite one not yet moved, for instance when the second handle happens to be
    // descriptor 3.
    for (int i = 0; i < n; ++i) temporary[i] = ::fcntl(kept[i], F_DUPFD, temporaryBase);
    // Close-on-exec is what signals success: a working exec closes this copy and the parent reads
    // end of file.
    int reportFd = ::fcntl(report, F_DUPFD_CLOEXEC, temporaryBase);
    int null = ::open("/dev/null", O_RDWR);
    // Standard error goes to /dev/null as well. The null descriptor is opened without
    // close-on-exec, so it also survives if it already is one of 0 to 2 and dup2 has nothing to
    // do.
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    for (int i = 0; i < n; ++i) ::dup2(temporary[i], 3 + i);
    // Everything else is closed, the report pipe last of all.
    if (reportFd > 3 + n) ::close_range(static_cast<unsigned>(3 + n), static_cast<unsigned>(reportFd - 1), 0);
    ::close_range(static_cast<unsigned>(reportFd + 1), ~0U, 0);
    // The host's stop request stays blocked through the exec: one sent the
    // moment the start is reported waits for the guest's handler instead of
    // killing a guest that has not yet set it up.
    sigset_t stopOnly;
    // SIG_SETMASK replaces the whole mask, so signals blocked in the forking thread do not stay
    // blocked in the guest. SIGPIPE goes back to its default because an ignored signal stays
    // ignored through an exec.
    sigemptyset(&stopOnly);
    sigaddset(&stopOnly, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &stopOnly, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);  // a terminal's interrupt reaches the host, not its guests
    ::execve(argv[0], argv, environ);
    // Saved before the write, which may change errno.
    int err = errno;
    (void)!::write(reportFd, &err, sizeof err);
    ::_exit(127);
}

// The exec's outcome: the report pipe closes on exec, or carries errno.
void awaitExec(pid_t pid, int report, int lifeline, const std::string& programText) {
    int execError = 0;
    // Blocks until the child has executed the guest or failed. End of file gives 0 and leaves
    // execError alone; a failed exec delivers the whole int, as so small a pipe write is not
    // split.
    ssize_t got = retryOnInterrupt([&] { return ::read(report, &execError, sizeof execError); });
    ::close(report);
    if (got > 0) {
        // The child is collected here because the reaper thread is created only after a successful
        // launch; otherwise it would remain a zombie.
        int status;
        (void)retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
        ::close(lifeline);
        throw VZError(VZError::Code::internalError, "Cannot start the guest " + programText + ": " + errnoText(execError));
    }
}

// Starts the guest with nothing open but its console ports (fds 3, 4 for
// port 0, 5, 6 for port 1, ...), the lifeline's read end after them and
// /dev/null as standard input and output.
Launched launchGuest(const VZVirtualMachineConfiguration& configuration, bool recovery, const VZSettings& settings) {
    // The program and the port handles are looked up before a pipe exists, so an error there
    // leaves no descriptor to close.
    auto program = VZSimulatedGuest::programURL();
    if (!program) {
        throw VZError(VZError::Code::internalError,
                      std::string("The simulated guest program ") + VZSimulatedGuest::programRelativePath + " was not found.");
    }
    std::vector<int> kept = consolePortHandles(configuration);
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
        throw VZError(VZError::Code::internalError, std::string("Cannot create a pipe: ") + errnoText());
    }
    // Added last, so that the ports always begin at descriptor 3.
    kept.push_back(lifeline[0]);
    int report[2];  // closes on exec; carries errno when exec fails
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(lifeline[0]);
        ::close(lifeline[1]);
        throw VZError(VZError::Code::internalError, std::string("Cannot create a pipe: ") + errnoText(err));
    }

    // These strings and argv are built before the fork because the child of a threaded process
    // must not allocate. argv points into them, so they must stay unchanged until the exec.
    const std::string programText = program->string();
    const std::string specText = guestSpecText(configuration, recovery, settings);
    std::vector<char*> argv = {const_cast<char*>(programText.c_str()), const_cast<char*>("--spec"),
                               const_cast<char*>(specText.c_str()), nullptr};
    const int count = static_cast<int>(kept.size());
    // The base lies above every source and target. With port handles 10 and 11, lifeline 12 and 13
    // and report 14 and 15, it is max(13, max(6, 16)) = 16: the copies start at 16 and end up at
    // 3, 4 and 5.
    const int temporaryBase = std::max(*std::max_element(kept.begin(), kept.end()) + 1, std::max(3 + count, report[1] + 1));

    pid_t pid = ::fork();
    if (pid == 0) execGuest(argv.data(), kept, report[1], temporaryBase);
    // Taken before the closes below can change it. The parent must give up its write end of the
    // report pipe, or awaitExec would never see end of file.
    int forkError = errno;
    ::close(report[1]);
    ::close(lifeline[0]);
    if (pid < 0) {
        ::close(report[0]);
        ::close(lifeline[1]);
        throw VZError(VZError::Code::internalError, std::string("Cannot start the guest: ") + errnoText(forkError));
    }
    awaitExec(pid, report[0], lifeline[1], programText);
    // Only the host keeps a write end of the lifeline, so the guest sees it close even when the
    // host dies.
    return {pid, lifeline[1]};
}

// Unreadable settings fail the operation rather than escape into the queue.
std::optional<VZSettings> readSettings(std::optional<VZError>& error) {
    try {
        return VZSettings::current();
    } catch (const std::exception& e) {
        error = VZError(VZError::Code::internalError, e.what());
        return std::nullopt;
    }
}

// Resetting the field to -1 makes a second call harmless, so each path that ends a run can close
// without asking which came first.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An operation's step on the machine's queue, later by the fault's delay.
void schedule(DispatchQueue& queue, const std::optional<VZSettings::Fault>& fault, std::function<void()> step) {
    // Only the delay is handled here; the step itself must check the fault's error.
    if (fault && fault->delay.count() > 0) {
        queue.asyncAfter(fault->delay, std::move(step));
    } else {
        queue.async(std::move(step));
    }
}

}  // namespace

// A machine must be owned by a shared_ptr, since its operations call shared_from_this. An
// exception from validate reaches the caller before a machine exists.
std::shared_ptr<VZVirtualMachine> VZVirtualMachine::create(const VZVirtualMachineConfiguration& configuration,
                                                           DispatchQueue& queue) {
    configuration.validate();
    return std::shared_ptr<VZVirtualMachine>(new VZVirtualMachine(configuration, queue));
}

VZVirtualMachine::VZVirtualMachine(const VZVirtualMachineConfiguration& configuration, DispatchQueue& queue)
    : configuration_(configuration), queue_(queue), impl_(std::make_shared<Impl>()) {}

// Queued steps hold a shared_ptr to the machine, so this cannot run while one is pending. The
// reaper holds a weak one, so a running guest does not keep its machine alive.
VZVirtualMachine::~VZVirtualMachine() {
    std::lock_guard lock(impl_->mutex);
    // The reaper thread still collects the process.
    if (impl_->pid > 0) ::kill(impl_->pid, SIGKILL);
    closeFd(impl_->lifeline);
    closeFd(impl_->auxiliaryLock);
}

// A snapshot that may be outdated on return. The can... methods built on it are therefore hints,
// and the operations check the state again under the lock.
VZVirtualMachineState VZVirtualMachine::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

bool VZVirtualMachine::canStart() const {
    auto s = state();
    return s == State::stopped || s == State::error;
}

// A machine in the error state has no process left; stopping it just brings it back to stopped.
bool VZVirtualMachine::canStop() const {
    auto s = state();
    return s == State::running || s == State::paused || s == State::error;
}

bool VZVirtualMachine::canPause() const { return state() == State::running; }
bool VZVirtualMachine::canResume() const { return state() == State::paused; }
bool VZVirtualMachine::canRequestStop() const { return state() == State::running; }

void VZVirtualMachine::setDelegate(std::weak_ptr<VZVirtualMachineDelegate> delegate) {
    std::lock_guard lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
}

// Null once the delegate is gone, as the machine does not keep it alive.
std::shared_ptr<VZVirtualMachineDelegate> VZVirtualMachine::delegate() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->delegate.lock();
}

std::optional<pid_t> VZVirtualMachine::guestProcessIdentifier() const {
    std::lock_guard lock(impl_->mutex);
    // Empty during an installation too, when the state is running without a process.
    if (impl_->pid <= 0) return std::nullopt;
    return impl_->pid;
}

void VZVirtualMachine::start(Completion completion) { start(VZMacOSVirtualMachineStartOptions{}, std::move(completion)); }

// The state is checked and set to starting before the step is queued, so a second start that
// overlaps is refused. Failures reach the completion on the queue and are not thrown.
void VZVirtualMachine::start(const VZMacOSVirtualMachineStartOptions& options, Completion completion) {
    auto self = shared_from_this();
    std::optional<VZError> settingsError;
    auto read = readSettings(settingsError);
    {
        std::lock_guard lock(impl_->mutex);
        // A wrong state takes precedence over unreadable settings.
        if (impl_->state != State::stopped && impl_->state != State::error) settingsError = invalidState("start", impl_->state);
        if (settingsError) {
            queue_.async([completion, error = *settingsError] { completion(error); });
            return;
        }
        impl_->state = State::starting;
    }
    const VZSettings settings = *read;
    auto fault = settings.fault("start");
    auto finish = [self, options, completion, fault, settings] {
        auto& impl = *self->impl_;
        // Undoes a start that got partway: the storage lock is released and the state becomes
        // stopped, even if the start began from error.
        auto fail = [&](const VZError& error) {
            {
                std::lock_guard lock(impl.mutex);
                impl.state = State::stopped;
                closeFd(impl.auxiliaryLock);
            }
            completion(error);
        };
        if (fault && fault->error) return fail(VZError(VZError::Code::operationFailed, *fault->error));
        uint64_t run;
        pid_t pid;
        try {
            int auxLock = lockAuxiliaryStorage(auxiliaryURL(self->configuration_));
            {
                std::lock_guard lock(impl.mutex);
                // Stored before the launch, so that fail releases the lock if launchGuest throws.
                impl.auxiliaryLock = auxLock;
            }
            auto launched = launchGuest(self->configuration_, options.startUpFromMacOSRecovery, settings);
            std::lock_guard lock(impl.mutex);
            impl.pid = pid = launched.pid;
            impl.lifeline = launched.lifeline;
            impl.hostStop = false;
            impl.state = State::running;
            // The new number marks this start; the reaper and the address recording carry it along
            // to recognise their own run.
            run = ++impl.run;
        } catch (const VZError& error) {
            return fail(error);
        }
        // The reaper waits for this process id only and reports on the queue.
        std::weak_ptr<VZVirtualMachine> weak = self;
        // One thread per start, blocked in waitpid. It collects the process even when the machine
        // is gone, and then reports to nobody.
        std::thread([weak, pid, run, &queue = self->queue_] {
            int status = 0;
            (void)retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
            if (auto vm = weak.lock()) queue.async([vm, run, status] { vm->guestEnded(run, status); });
        }).detach();
        // Recording only queues work, so the completion does not wait for the network files.
        self->announceNetwork(run, settings);
        completion(std::nullopt);
    };
    schedule(queue_, fault, finish);
}

void VZVirtualMachine::announceNetwork(uint64_t run, const VZSettings& settings) {
    if (configuration_.networkDevices.empty()) return;
    // Only the first network device is announced.
    const auto device = configuration_.networkDevices.front();
    // Bridged addresses show up in the ARP table at once; a lease takes the
    // configured time.
    bool bridged = std::dynamic_pointer_cast<const VZBridgedNetworkDeviceAttachment>(device.attachment) != nullptr;
    if (bridged || settings.leaseDelay.count() == 0) {
        recordAddress(run, settings, false);
    } else {
        std::weak_ptr<VZVirtualMachine> weak = weak_from_this();
        DispatchQueue::global().asyncAfter(settings.leaseDelay, [weak, run, settings] {
            if (auto vm = weak.lock()) vm->recordAddress(run, settings, false);
        });
    }
}

// The work runs on the global queue, so waiting for a file lock does not hold up the machine's own
// queue. The flag says whether a failure of this run was already reported.
void VZVirtualMachine::recordAddress(uint64_t run, const VZSettings& settings, bool reported) {
    const auto device = configuration_.networkDevices.front();
    const auto name = machineName(configuration_);
    std::weak_ptr<VZVirtualMachine> weak = weak_from_this();
    DispatchQueue::global().async([weak, run, device, name, settings, reported] {
        auto vm = weak.lock();
        if (!vm) return;
        {
            std::lock_guard lock(vm->impl_->mutex);
            // Ends the chain of retries: once the guest is gone or another run has begun, nothing
            // more is recorded or scheduled.
            if (vm->impl_->run != run || vm->impl_->pid <= 0) return;
        }
        try {
            if (auto bridged = std::dynamic_pointer_cast<const VZBridgedNetworkDeviceAttachment>(device.attachment)) {
                VZSimulatedNetwork::recordARPEntry(device.MACAddress, bridged->interface().identifier(), settings);
            } else {
                VZSimulatedNetwork::recordLease(name, device.MACAddress, settings);
            }
        } catch (const std::exception& e) {
            // The host does not learn the address yet. As a guest asks for
            // its lease again, it is tried again while this run lasts (a lock
            // held too long, a full disk); said once, not at every try.
            if (!reported) VZSimulatedNetwork::reportFailure(e.what());
            DispatchQueue::global().asyncAfter(addressRetryPause, [weak, run, settings] {
                if (auto vm = weak.lock()) vm->recordAddress(run, settings, true);
            });
        }
    });
}

// Runs on the machine's queue after the process was collected. State and descriptors are settled
// under the lock, and the callbacks follow after it is released.
void VZVirtualMachine::guestEnded(uint64_t run, int status) {
    auto self = shared_from_this();
    Completion stopCompletion;
    bool byHost;
    std::shared_ptr<VZVirtualMachineDelegate> delegate;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->run != run) return;
        // Cleared so that later operations do not signal a process number the system may have
        // given to another process.
        impl_->pid = -1;
        closeFd(impl_->lifeline);
        closeFd(impl_->auxiliaryLock);
        byHost = impl_->hostStop;
        stopCompletion = std::move(impl_->pendingStop);
        // A moved-from function has an unspecified value, so it is emptied explicitly.
        impl_->pendingStop = nullptr;
        bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Exit status 0 gives stopped; status 3 or a crash by signal gives error. After a host
        // stop the SIGKILL is expected and gives stopped as well.
        impl_->state = byHost || clean ? State::stopped : State::error;
        delegate = impl_->delegate.lock();
    }
    // A stop by the host answers only its completion; the delegate hears of ends the host did not
    // force.
    if (byHost) {
        if (stopCompletion) stopCompletion(std::nullopt);
        return;
    }
    if (!delegate) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        delegate->guestDidStop(*self);
    } else if (WIFSIGNALED(status)) {
        delegate->didStopWithError(*self, VZError(VZError::Code::guestFailure,
                                                  "The guest stopped with signal " + std::to_string(WTERMSIG(status)) + "."));
    } else {
        delegate->didStopWithError(*self, VZError(VZError::Code::guestFailure,
                                                  "The guest stopped with status " + std::to_string(WEXITSTATUS(status)) + "."));
    }
}

// Unlike start, this checks the state inside the queued step, so the state that counts is the one
// when the step runs. A machine still starting is refused.
void VZVirtualMachine::stop(Completion completion) {
    auto self = shared_from_this();
    std::optional<VZError> settingsError;
    auto settings = readSettings(settingsError);
    if (!settings) {
        queue_.async([completion, error = *settingsError] { completion(error); });
        return;
    }
    auto fault = settings->fault("stop");
    auto act = [self, completion, fault] {
        auto& impl = *self->impl_;
        std::unique_lock lock(impl.mutex);
        if (impl.state != State::running && impl.state != State::paused && impl.state != State::error) {
            auto error = invalidState("stop", impl.state);
            lock.unlock();
            completion(error);
            return;
        }
        if (fault && fault->error) {
            lock.unlock();
            completion(VZError(VZError::Code::operationFailed, *fault->error));
            return;
        }
        if (impl.pid <= 0) {
            // Nothing runs (an installation's machine): stopped at once.
            impl.state = State::stopped;
            closeFd(impl.lifeline);
            closeFd(impl.auxiliaryLock);
            lock.unlock();
            completion(std::nullopt);
            return;
        }
        // The completion waits for guestEnded, which releases the storage lock first, so a start
        // made from the completion can take it again. SIGKILL also ends a guest that is paused by
        // SIGSTOP.
        impl.state = State::stopping;
        impl.hostStop = true;
        impl.pendingStop = completion;
        ::kill(impl.pid, SIGKILL);
    };
    schedule(queue_, fault, act);
}

void VZVirtualMachine::pause(Completion completion) { changeRunning(true, std::move(completion)); }
void VZVirtualMachine::resume(Completion completion) { changeRunning(false, std::move(completion)); }

// Pause and resume are one operation with the two states swapped. It goes straight from one to the
// other, without the pausing and resuming states.
void VZVirtualMachine::changeRunning(bool pausing, Completion completion) {
    auto self = shared_from_this();
    std::optional<VZError> settingsError;
    auto settings = readSettings(settingsError);
    if (!settings) {
        queue_.async([completion, error = *settingsError] { completion(error); });
        return;
    }
    auto fault = settings->fault(pausing ? "pause" : "resume");
    auto act = [self, pausing, completion, fault] {
        auto& impl = *self->impl_;
        std::unique_lock lock(impl.mutex);
        const State from = pausing ? State::running : State::paused;
        if (impl.state != from) {
            auto error = invalidState(pausing ? "pause" : "resume", impl.state);
            lock.unlock();
            completion(error);
            return;
        }
        if (fault && fault->error) {
            lock.unlock();
            completion(VZError(VZError::Code::operationFailed, *fault->error));
            return;
        }
        // During an installation there is no process to signal, and only the state changes.
        if (impl.pid > 0) ::kill(impl.pid, pausing ? SIGSTOP : SIGCONT);
        impl.state = pausing ? State::paused : State::running;
        lock.unlock();
        completion(std::nullopt);
    };
    schedule(queue_, fault, act);
}

// Works at once on the caller's thread and throws its errors; a fault's delay is not applied. The
// state stays running, and since hostStop is not set, a guest that then exits with 0 is reported
// through guestDidStop.
void VZVirtualMachine::requestStop() {
    std::optional<VZError> settingsError;
    auto settings = readSettings(settingsError);
    if (!settings) throw *settingsError;
    auto fault = settings->fault("requestStop");
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != State::running) throw invalidState("request a stop of", impl_->state);
    if (fault && fault->error) throw VZError(VZError::Code::operationFailed, *fault->error);
    // The guest decides whether it shuts down.
    if (impl_->pid > 0) ::kill(impl_->pid, SIGTERM);
}

// Makes the machine count as running without a guest process. Unlike start, it does not accept the
// error state.
void VZVirtualMachine::beginInstallation() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != State::stopped) throw invalidState("install into", impl_->state);
    // Taken before the state changes, so a failure to lock leaves the machine stopped.
    impl_->auxiliaryLock = lockAuxiliaryStorage(auxiliaryURL(configuration_));
    ++impl_->run;
    impl_->state = State::running;
}

void VZVirtualMachine::endInstallation(bool succeeded) {
    std::lock_guard lock(impl_->mutex);
    // The storage lock stays held as well; stop releases it in its branch for a machine without a
    // process.
    if (succeeded) return;  // the machine keeps running until its owner stops it
    closeFd(impl_->auxiliaryLock);
    impl_->state = State::stopped;
}

}  // namespace tesk::platform
