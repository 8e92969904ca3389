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

namespace tesk::server {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int openPidFD(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int32_t exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The signal's own number: the platform's process record gives that as
    // the status of a child ended by a signal, and callers log it as such.
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return status;
}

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
        if (launched_) return;
        launched_ = true;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessLaunchError(command_.executable, errno);

    std::vector<std::string> argStrings;
    argStrings.push_back(command_.executable.string());
    argStrings.insert(argStrings.end(), command_.arguments.begin(), command_.arguments.end());
    std::vector<char*> argv;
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
    if (rc != 0) {
        ::close(fds[0]);
        throw ProcessLaunchError(command_.executable, rc);
    }
    // The child is ours and unreaped, so its id cannot be reused before this.
    int pidFD = openPidFD(pid);
    {
        std::lock_guard lock(mutex_);
        pid_ = pid;
    }
    std::thread([self = shared_from_this(), pipeFD = fds[0], pidFD] { self->reap(pipeFD, pidFD); }).detach();
}

void AsyncProcess::reap(int pipeFD, int pidFD) {
    std::string tail;
    bool truncated = false;
    auto keep = [&](const char* data, size_t size) {
        tail.append(data, size);
        if (tail.size() > 2 * outputLimit_) {
            tail.erase(0, tail.size() - outputLimit_);
            truncated = true;
        }
    };
    char buffer[16384];
    bool pipeOpen = true;
    std::optional<int> status;
    std::optional<std::string> waitFailure;
    std::chrono::steady_clock::time_point pipeDeadline;
    const pid_t pid = processIdentifier();

    while (pipeOpen || !status) {
        int timeout = -1;
        if (status) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pipeDeadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            timeout = static_cast<int>(left.count()) + 1;
        } else if (pidFD < 0) {
            timeout = 50;  // no pidfd: look for the exit now and then
        }
        struct pollfd fds[2];
        nfds_t count = 0;
        if (pipeOpen) fds[count++] = {pipeFD, POLLIN, 0};
        int pidIndex = -1;
        if (!status && pidFD >= 0) {
            pidIndex = static_cast<int>(count);
            fds[count++] = {pidFD, POLLIN, 0};
        }
        int n = ::poll(fds, count, timeout);
        if (n < 0 && errno != EINTR) {
            if (!status) waitFailure = "cannot wait for " + command_.executable.string() + ": " + errnoText(errno);
            break;
        }
        if (pipeOpen && n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = ::read(pipeFD, buffer, sizeof buffer);
            if (got > 0) {
                keep(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                pipeOpen = false;
            }
        }
        bool exited = pidIndex >= 0 && n > 0 && (fds[pidIndex].revents & POLLIN);
        if (!status && (exited || pidFD < 0)) {
            int raw = 0;
            pid_t r = ::waitpid(pid, &raw, exited ? 0 : WNOHANG);
            if (r == pid) {
                status = raw;
                pipeDeadline = std::chrono::steady_clock::now() + pipeGrace_;
            } else if (r < 0 && errno != EINTR) {
                // The child's status is lost (reaped elsewhere): no success.
                waitFailure = "cannot wait for " + command_.executable.string() + ": " + errnoText(errno);
                status = 0;
                pipeDeadline = std::chrono::steady_clock::now() + pipeGrace_;
            }
        }
    }
    ::close(pipeFD);
    if (pidFD >= 0) ::close(pidFD);

    if (tail.size() > outputLimit_) {
        tail.erase(0, tail.size() - outputLimit_);
        truncated = true;
    }
    if (truncated) {
        size_t skip = 0;
        while (skip < tail.size() && skip < 3 && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
        tail.erase(0, skip);
    }
    std::string output = waitFailure ? *waitFailure : parseOutput(tail);
    int32_t code = waitFailure ? waitFailedStatus : exitCode(status.value_or(0));
    try {
        if (onTermination_) onTermination_(code, output);
    } catch (...) {
        // The report never fails the process's outcome.
    }
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        outcome_ = code == 0 ? std::exception_ptr() : std::make_exception_ptr(AsyncProcessError::failed(output));
        observers.swap(observers_);
    }
    for (auto& observer : observers) observer();
}

std::string AsyncProcess::parseOutput(const std::string& bytes) {
    if (!tesk::isValidUTF8(bytes)) return {};
    size_t begin = 0, end = bytes.size();
    while (begin < end && isBlank(bytes[begin])) ++begin;
    while (end > begin && isBlank(bytes[end - 1])) --end;
    return bytes.substr(begin, end - begin);
}

}  // namespace tesk::server
