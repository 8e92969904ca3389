/*
 * Starts a child process with posix_spawn and follows it to its end on a detached thread. run()
 * makes the pipe, spawns the child and starts that thread in reap(), where ChildWatch feeds the
 * pipe into OutputTail and collects the exit status. finish() then calls the termination handler,
 * records the outcome and calls the waiting observers, in that order. The mutex guards the process
 * id, the launch flag, the outcome and the observer list, which callers share with the reaping
 * thread; no callback runs while it is held.
 */
#include "TeskEngineServer/Core/AsyncProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk::server {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A descriptor that polls readable once the child exits, or -1 when the system lacks the call or
// refuses it; ChildWatch then looks for the exit every 50 ms.
int openPidFD(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Decodes a raw waitpid status: exit(3) gives 3 and an end by SIGKILL gives 9, so the number alone
// does not tell exit(9) from that signal.
int32_t exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The signal's own number: the platform's process record gives that as
    // the status of a child ended by a signal, and callers log it as such
    // (ProcessRunner's tools report 128 + it, as a shell does).
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return status;
}

// The last bytes of the child's output: up to twice the limit while reading,
// so that trimming is rare, and the limit at the end.
class OutputTail {
public:
    explicit OutputTail(size_t limit) : limit_(limit) {}

    void append(const char* data, size_t size) {
        tail_.append(data, size);
        // With a limit of 4, 8 bytes stay as they are, while a ninth cuts 5 from the front and
        // leaves 4. Cutting at the bare limit would shift the buffer on nearly every read once it
        // is full.
        if (tail_.size() > 2 * limit_) {
            tail_.erase(0, tail_.size() - limit_);
            truncated_ = true;
        }
    }

    // A cut tail starts after the continuation bytes of a character it split.
    std::string take() {
        if (tail_.size() > limit_) {
            tail_.erase(0, tail_.size() - limit_);
            truncated_ = true;
        }
        // A UTF-8 character has at most three continuation bytes, hence the bound below. If the
        // cut falls inside C3 A9, the stray A9 is dropped; left in front, it would make
        // parseOutput refuse the whole text.
        if (truncated_) {
            size_t skip = 0;
            while (skip < tail_.size() && skip < 3 && (static_cast<unsigned char>(tail_[skip]) & 0xC0) == 0x80) ++skip;
            tail_.erase(0, skip);
        }
        return std::move(tail_);
    }

private:
    size_t limit_;
    std::string tail_;
    bool truncated_ = false;
};

// Reads the child's pipe until the child has exited and its pipe has closed,
// or the grace after the exit has passed (a grandchild may keep the pipe).
class ChildWatch {
public:
    struct Outcome {
        std::optional<int> status;
        std::optional<std::string> waitFailure;
    };

    ChildWatch(pid_t pid, int pipeFD, int pidFD, std::chrono::milliseconds grace, OutputTail& tail)
        : pid_(pid), pipeFD_(pipeFD), pidFD_(pidFD), grace_(grace), tail_(tail) {}

    Outcome run(const std::filesystem::path& executable) {
        // Both ends are awaited because they come in either order: a child may close its output
        // and live on, or exit while a grandchild holds the pipe.
        while (pipeOpen_ || !outcome_.status) {
            std::optional<int> timeout = pollTimeout();
            if (!timeout) break;
            struct pollfd fds[2];
            nfds_t count = 0;
            if (pipeOpen_) fds[count++] = {pipeFD_, POLLIN, 0};
            int pidIndex = -1;
            if (!outcome_.status && pidFD_ >= 0) {
                pidIndex = static_cast<int>(count);
                fds[count++] = {pidFD_, POLLIN, 0};
            }
            int n = ::poll(fds, count, *timeout);
            if (n < 0 && errno != EINTR) {
                if (!outcome_.status) outcome_.waitFailure = waitFailure(executable, errno);
                break;
            }
            if (pipeOpen_ && n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) readPipe();
            bool exited = pidIndex >= 0 && n > 0 && (fds[pidIndex].revents & POLLIN);
            if (!outcome_.status && (exited || pidFD_ < 0)) collectStatus(exited, executable);
        }
        return outcome_;
    }

private:
    static std::string waitFailure(const std::filesystem::path& executable, int error) {
        return "cannot wait for " + executable.string() + ": " + errnoText(error);
    }

    // Empty once the grace after the exit has passed; -1 waits without end.
    std::optional<int> pollTimeout() const {
        if (outcome_.status) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pipeDeadline_ -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // The cast drops the fraction, so one is added: with 999.6 ms left, poll waits 1000 ms
            // and does not wake just short of the deadline.
            return static_cast<int>(left.count()) + 1;
        }
        if (pidFD_ < 0) return 50;  // no pidfd: look for the exit now and then
        return -1;
    }

    void readPipe() {
        char buffer[16384];
        // The descriptor blocks, so there is one read for each readiness report; a second could
        // stall the loop and hide the exit.
        ssize_t got = tesk::retryOnInterrupt([&] { return ::read(pipeFD_, buffer, sizeof buffer); });
        if (got > 0) {
            tail_.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EAGAIN) {
            pipeOpen_ = false;
        }
    }

    void collectStatus(bool exited, const std::filesystem::path& executable) {
        int raw = 0;
        // After the pidfd's report the child has already ended, so this wait does not block.
        // Otherwise WNOHANG returns 0 while it still runs, and nothing changes.
        pid_t r = ::waitpid(pid_, &raw, exited ? 0 : WNOHANG);
        if (r == pid_) {
            outcome_.status = raw;
            pipeDeadline_ = std::chrono::steady_clock::now() + grace_;
        } else if (r < 0 && errno != EINTR) {
            // The child's status is lost (reaped elsewhere): no success.
            outcome_.waitFailure = waitFailure(executable, errno);
            // Having a status stops the wait for the exit and starts the grace; reap() looks at
            // waitFailure first, so this 0 is not taken for an exit code.
            outcome_.status = 0;
            pipeDeadline_ = std::chrono::steady_clock::now() + grace_;
        }
    }

    pid_t pid_;
    int pipeFD_;
    int pidFD_;
    std::chrono::milliseconds grace_;
    OutputTail& tail_;
    bool pipeOpen_ = true;
    Outcome outcome_;
    std::chrono::steady_clock::time_point pipeDeadline_;
};

}  // namespace

std::string ProcessLaunchError::errorMessage() const {
    return "Failed to launch " + executable_.string() + ": " + errnoText(error_);
}

std::shared_ptr<AsyncProcess> AsyncProcess::make(Command command, TerminationHandler onTermination,
                                                 size_t outputLimit, std::chrono::milliseconds pipeGrace) {
    return std::shared_ptr<AsyncProcess>(
        new AsyncProcess(std::move(command), std::move(onTermination), outputLimit, pipeGrace));
}

AsyncProcess::AsyncProcess(Command command, TerminationHandler onTermination, size_t outputLimit,
                           std::chrono::milliseconds pipeGrace)
    : command_(std::move(command)), onTermination_(std::move(onTermination)), outputLimit_(outputLimit),
      pipeGrace_(pipeGrace) {}

AsyncProcess::~AsyncProcess() = default;

pid_t AsyncProcess::processIdentifier() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

std::optional<std::exception_ptr> AsyncProcess::outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

void AsyncProcess::whenFinished(std::function<void()> observer) {
    {
        std::lock_guard lock(mutex_);
        // The test and the registration share one lock with finish(), so an observer is either in
        // the list swapped out there or finds the outcome here; none is missed or called twice.
        if (!outcome_) {
            observers_.push_back(std::move(observer));
            return;
        }
    }
    observer();
}

void AsyncProcess::run() {
    {
        std::lock_guard lock(mutex_);
        // One launch per object: the flag stays set after a failed launch too, which is reported
        // by the exception alone and leaves outcome() empty.
        if (launched_) return;
        launched_ = true;
    }
    int fds[2];
    // Close-on-exec keeps both ends out of children started elsewhere in the server; one holding
    // the write end would delay end of file here. The dup2 copies for this child lack the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessLaunchError(command_.executable, errno);

    std::vector<std::string> argStrings;
    argStrings.push_back(command_.executable.string());
    argStrings.insert(argStrings.end(), command_.arguments.begin(), command_.arguments.end());
    std::vector<char*> argv;
    // Pointers are taken once the list is complete, since growing the vector could move the
    // strings; the strings must also outlive the posix_spawn call.
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : command_.environment) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // Nothing else of the server reaches the runner, with or without
    // close-on-exec.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own: a terminal's Ctrl-C for the server spares it.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Ignored signals and the blocked mask survive an exec, so both are reset: the full set gets
    // default actions, the empty set becomes the mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, command_.executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    // posix_spawn returns the error number itself, so rc and not errno goes into the exception.
    if (rc != 0) {
        ::close(fds[0]);
        throw ProcessLaunchError(command_.executable, rc);
    }
    // The child is ours and unreaped, so its id cannot be reused before this.
    int pidFD = openPidFD(pid);
    {
        // Must be set before the thread starts, as reap() reads it there for waitpid.
        std::lock_guard lock(mutex_);
        pid_ = pid;
    }
    // The captured owner keeps this object alive until finish() has run, even if its users have
    // let go of it.
    std::thread([self = shared_from_this(), pipeFD = fds[0], pidFD] { self->reap(pipeFD, pidFD); }).detach();
}

void AsyncProcess::reap(int pipeFD, int pidFD) {
    OutputTail tail(outputLimit_);
    ChildWatch watch(processIdentifier(), pipeFD, pidFD, pipeGrace_, tail);
    ChildWatch::Outcome watched = watch.run(command_.executable);
    ::close(pipeFD);
    if (pidFD >= 0) ::close(pidFD);

    std::string output = watched.waitFailure ? *watched.waitFailure : parseOutput(tail.take());
    int32_t code = watched.waitFailure ? waitFailedStatus : exitCode(watched.status.value_or(0));
    finish(code, output);
}

void AsyncProcess::finish(int32_t code, const std::string& output) {
    // The handler comes before the outcome, so whoever sees an outcome knows that the handler has
    // already returned or thrown.
    try {
        if (onTermination_) onTermination_(code, output);
    } catch (...) {
        // The report never fails the process's outcome.
    }
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        // A null pointer inside the optional means success, an empty optional means not finished.
        // waitFailedStatus is not 0, so a lost status is recorded as a failure with its reason.
        outcome_ = code == 0 ? std::exception_ptr() : std::make_exception_ptr(AsyncProcessError::failed(output));
        observers.swap(observers_);
    }
    for (auto& observer : observers) observer();
}

std::string AsyncProcess::parseOutput(const std::string& bytes) {
    if (!tesk::isValidUTF8(bytes)) return {};
    // "  ok\n" gives "ok"; text of blanks alone ends with begin equal to end and gives an empty
    // string.
    size_t begin = 0, end = bytes.size();
    while (begin < end && isBlank(bytes[begin])) ++begin;
    while (end > begin && isBlank(bytes[end - 1])) --end;
    return bytes.substr(begin, end - begin);
}

}  // namespace tesk::server
