#pragma once

// Helpers shared by the tests: temporary directories, scoped environment
// changes, child processes and the paths of the built programs.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tesk::test {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tesk-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) variables for the scope; restores them after.
class ScopedEnv {
public:
    ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes);
    ScopedEnv(const std::string& key, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Variables for a child: each entry sets a value, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// XDG_DATA_HOME and XDG_STATE_HOME pointing at fresh folders inside dir.
EnvChanges freshHomes(const std::filesystem::path& dir);

struct ProcessOptions {
    EnvChanges env;                    // applied over the inherited environment
    bool clearEnvironment = false;     // start from an empty environment instead
    std::optional<std::string> stdinData;  // none: stdin is /dev/null
    std::filesystem::path workingDirectory;
    std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
    int status = -1;          // exit status; -1 when killed by a signal
    int termSignal = 0;       // the signal that ended it, else 0
    bool timedOut = false;    // killed after the timeout
    std::string out, err;
    pid_t pid = -1;
};

// Runs argv[0] (a path, or searched on PATH) to completion.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
ProcessResult runProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                         std::optional<std::string> stdinData = std::nullopt,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

// A running child with its output collected in the background. Killed and
// reaped on destruction when still running.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string stdoutText() const;
    std::string stderrText() const;
    // Waits until the text shows in stdout (or stderr); false on timeout or
    // when the stream ends first.
    bool waitForStdout(const std::string& text, std::chrono::milliseconds timeout);
    bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);

    void writeStdin(const std::string& data);
    void closeStdin();
    bool signal(int sig);
    // The result once the child has ended and its output is drained; nullopt
    // on timeout (the child keeps running).
    std::optional<ProcessResult> wait(std::chrono::milliseconds timeout);
    void kill();

private:
    bool waitFor(const std::string& text, bool err, std::chrono::milliseconds timeout);
    void reader(int fd, bool err);

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool outClosed_ = false, errClosed_ = false;
    std::thread outThread_, errThread_;
    std::optional<int> waitStatus_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();

// The peak resident size of a process (VmHWM), in bytes; 0 when unknown.
uint64_t peakResidentBytes(pid_t pid);

// Of the file's pages in [offset, offset + length), offset page-aligned,
// those the page cache holds; SIZE_MAX when that cannot be told.
size_t cachedPagesIn(int fd, uint64_t offset, uint64_t length);

// The build's application bundle and its three programs.
struct AppBundle {
    std::filesystem::path bundle, cli, server, runner;
};
const AppBundle& appBundle();

// Programs of the foundation's cross-process tests.
std::filesystem::path foundationProbe();
std::filesystem::path envelopeRecorderScript();
// Debian's interpreter, which has the packaged python modules.
inline constexpr const char* kPython3 = "/usr/bin/python3";

std::filesystem::path sourceDir();
std::filesystem::path binaryDir();

// Bytes as lowercase hex and back (protobuf wire images in tests); unhex
// fails the test on text that is not hex.
std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

// The text's lines, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

// Whole file as text; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);

// Polls the condition until it holds or the limit passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(10));

// Runs an account tool (useradd, groupadd, userdel, ...). The tools fail
// while another test holds the user database lock, and tests run in
// parallel, so it tries again for a while.
ProcessResult accountTool(const std::vector<std::string>& argv);

// A user of the system, created for the test and removed after it.
class SystemUser {
public:
    explicit SystemUser(const std::string& prefix = "tesksrv");
    ~SystemUser();
    SystemUser(const SystemUser&) = delete;
    SystemUser& operator=(const SystemUser&) = delete;
    bool ok() const { return ok_ && gid_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return *gid_; }

private:
    std::string name_;
    bool ok_ = false;
    uid_t uid_ = 0;
    std::optional<gid_t> gid_;
};

// Runs the shell script as the user (its own group, no others), with the
// arguments as "$1"...; a failure of the script fails the test.
void runAs(const SystemUser& user, const std::string& script, const std::vector<std::string>& args = {});

// Every regular file below the directory holding the text (links not
// followed): where a planted text ended up.
std::vector<std::string> filesHolding(const std::filesystem::path& root, const std::string& text);

// Hidden entries anywhere below an image directory but its lock file: what
// a call cut short left behind.
std::vector<std::filesystem::path> hiddenBelow(const std::filesystem::path& dir);

}  // namespace tesk::test
