#include "TeskEngineCore/Foundation/ProcessRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"

extern char** environ;

namespace tesk {

ProcessRunner::Result ProcessRunner::run(const std::string& executablePath, const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throwErrno(executablePath);
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throwErrno(executablePath, e);
    }
    FileDescriptor outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executablePath.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The tool starts with the default actions for the signals a program of
    // ours may ignore (SIGPIPE always is), and with nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, executablePath.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throwErrno(executablePath, rc);

    outWrite.reset();
    errWrite.reset();

    std::string out, err;
    struct pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (retryOnInterrupt([&] { return ::poll(fds, 2, -1); }) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t r = retryOnInterrupt([&] { return ::read(fds[i].fd, buf, sizeof buf); });
            if (r > 0) {
                sinks[i]->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EAGAIN) {
                fds[i].fd = -1;
                --open;
            }
        }
    }

    int status = 0;
    // Without the child's status there is no outcome to report as one.
    if (retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); }) < 0) throwErrno("cannot wait for " + executablePath);
    Result result;
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // 128 + the signal, as a shell reports it, so that a tool ended by a
        // signal never reads as one of the tool's own exit statuses (the
        // runner's AsyncProcess keeps the bare number: its callers log that).
        result.status = 128 + WTERMSIG(status);
    }
    result.out = isValidUTF8(out) ? std::move(out) : std::string();
    result.err = isValidUTF8(err) ? std::move(err) : std::string();
    return result;
}

}  // namespace tesk
