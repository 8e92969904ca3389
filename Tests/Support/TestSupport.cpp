/*
 * Gives tests scoped resources whose destructors undo what was set up (directories, variables,
 * accounts, processes), with small helpers for files, text, ports and the page cache. Programs
 * start through spawn(), which turns a failed exec into an exception. ChildProcess then lets two
 * reader threads fill its output buffers under one mutex and wake waiters through one condition
 * variable. runProcess drives such an object to completion, and accountTool and runAs build on it.
 * Whichever of wait() and kill() reaps the child stores its status, and from then on the pid is
 * not signalled again.
 */
#include "Support/TestSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/SHA256.hpp"

extern char** environ;

namespace tesk::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = fs::path(buf.data());
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so the second test keeps the change off a link's target. The
        // bits are added before increment() enters the folder, which lets the walk go down into
        // it.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // The walk yields only what lies below the root, so the root gets its bits here.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

namespace {
// Keeps an unset variable (nullopt) apart from one set to an empty string, so that a restore can
// tell them apart.
std::optional<std::string> getEnv(const std::string& key) {
    const char* v = std::getenv(key.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void applyEnv(const std::string& key, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(key.c_str());
    }
}
}  // namespace

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
    for (const auto& [k, v] : changes) {
        // The old value must be read before applyEnv overwrites it.
        saved_.emplace(k, getEnv(k));
        applyEnv(k, v);
    }
}

ScopedEnv::ScopedEnv(const std::string& key, std::optional<std::string> value)
    : ScopedEnv(std::map<std::string, std::optional<std::string>>{{key, std::move(value)}}) {}

ScopedEnv::~ScopedEnv() {
    for (const auto& [k, v] : saved_) applyEnv(k, v);
}

// Creates the folders but only returns the variables; this process's own environment stays as it
// is.
EnvChanges freshHomes(const fs::path& dir) {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "state");
    return {{"XDG_DATA_HOME", (dir / "data").string()}, {"XDG_STATE_HOME", (dir / "state").string()}};
}

namespace {

struct Spawned {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

// Merges through a map, so each name appears once and the options win. Inherited A=1 and B=2 with
// the changes A: nullopt, B: "3" give just "B=3".
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    if (!options.clearEnvironment) {
        for (char** e = environ; e && *e; ++e) {
            std::string entry = *e;
            auto eq = entry.find('=');
            if (eq == std::string::npos) continue;
            // Splits at the first '=', so "A=b=c" becomes the name A with the value "b=c".
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : options.env) {
        if (v) {
            env[k] = *v;
        } else {
            env.erase(k);
        }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Prepares all strings and pointer arrays before fork: another thread may hold the heap's lock at
// that moment, and the child could then never allocate. The pointers aim into envStrings and
// argStrings, which must not change before exec.
Spawned spawn(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::invalid_argument("empty argv");
    std::vector<std::string> envStrings = buildEnvironment(options);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = argv;
    for (auto& s : argStrings) args.push_back(s.data());
    args.push_back(nullptr);
    std::string cwd = options.workingDirectory.string();

    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps these ends out of the started program and of programs other threads
    // start meanwhile. A stray copy of a write end would keep its reader from seeing end of file.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    // The child reports a failed exec through this pipe.
    int execPipe[2];
    if (pipe2(execPipe, O_CLOEXEC)) throw std::system_error(errno, std::generic_category(), "pipe");

    pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // A group of its own, numbered like the pid, lets kill() reach grandchildren through -pid.
        // It exists before spawn() returns, since the parent waits for the exec.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals and the signal mask survive exec. Without the reset the program would
        // inherit the ignored SIGPIPE of the test process.
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(s, SIG_DFL);
        // The copies dup2 makes do not carry close-on-exec, so the three standard streams stay
        // open in the program.
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            int e = errno;
            (void)!write(execPipe[1], &e, sizeof e);
            _exit(127);
        }
        // Runs after chdir, so a relative path with a slash in argv[0] counts from the working
        // directory. A bare name is searched on this process's PATH, not on the one in envp.
        execvpe(args[0], args.data(), envp.data());
        int e = errno;
        (void)!write(execPipe[1], &e, sizeof e);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(execPipe[1]);
    int childErrno = 0;
    ssize_t n;
    do {
        // Blocks until the exec closes the child's write end (n is 0) or an errno arrives. The
        // parent's own write end has to be closed first, or the read would never end.
        n = ::read(execPipe[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (n == sizeof childErrno) {
        // The child has given up by now; reaping it here leaves no zombie, as no ChildProcess will
        // own it.
        waitpid(pid, nullptr, 0);
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::system_error(childErrno, std::generic_category(), "exec " + argv[0]);
    }
    return {pid, inPipe[1], outPipe[0], errPipe[0]};
}

// An exit with code 3 gives status 3 and termSignal 0; a death by SIGKILL gives status -1 and
// termSignal 9.
ProcessResult resultFromStatus(int status) {
    ProcessResult r;
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.termSignal = WTERMSIG(status);
    }
    return r;
}

// Continues after short writes: if 4 of 10 bytes are taken, p moves on by 4 and left becomes 6.
// Errors other than EINTR, such as EPIPE from a child that has ended, stop it silently.
void writeAllFd(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    // A child that exits while we write its stdin must not kill the test.
    static const bool ignorePipe = [] {
        ::signal(SIGPIPE, SIG_IGN);
        // Runs once, for the whole process. A write to a closed pipe then fails with EPIPE, which
        // ends writeAllFd.
        return true;
    }();
    (void)ignorePipe;
    Spawned s = spawn(argv, options);
    pid_ = s.pid;
    stdinFd_ = s.in;
    // The readers start before stdin is written. Otherwise a child that fills its output pipe
    // while we still write would block, and so would we.
    outThread_ = std::thread([this, fd = s.out] { reader(fd, false); });
    errThread_ = std::thread([this, fd = s.err] { reader(fd, true); });
    if (options.stdinData) {
        writeStdin(*options.stdinData);
        closeStdin();
    }
}

ChildProcess::~ChildProcess() {
    // The readers return at end of file, so the processes holding the pipes are killed before the
    // joins.
    kill();
    closeStdin();
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
}

// Thread body for one stream, which owns fd and closes it. The lock is taken only after a read
// returns, so a silent child blocks nobody. A read error counts as the end of the stream.
void ChildProcess::reader(int fd, bool err) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        (err ? err_ : out_).append(buf, static_cast<size_t>(n));
        cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    (err ? errClosed_ : outClosed_) = true;
    cv_.notify_all();
}

std::string ChildProcess::stdoutText() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::stderrText() const {
    std::lock_guard lock(mutex_);
    return err_;
}

// Searches everything collected so far, so text that came before the call counts too. The wait
// also ends when the stream closes, which is why the text is looked up once more for the result.
bool ChildProcess::waitFor(const std::string& text, bool err, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        const std::string& s = err ? err_ : out_;
        return s.find(text) != std::string::npos || (err ? errClosed_ : outClosed_);
    }) && (err ? err_ : out_).find(text) != std::string::npos;
}

bool ChildProcess::waitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(text, false, timeout);
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(text, true, timeout);
}

void ChildProcess::writeStdin(const std::string& data) {
    if (stdinFd_ >= 0) writeAllFd(stdinFd_, data);
}

void ChildProcess::closeStdin() {
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
}

bool ChildProcess::signal(int sig) {
    // Holding the lock keeps wait() from reaping between the check and the signal; an unreaped pid
    // cannot pass to another process.
    std::lock_guard lock(mutex_);
    if (waitStatus_) return false;
    return ::kill(pid_, sig) == 0;
}

// Polls, so that the mutex is free for the readers during each sleep. Once the status is stored,
// further calls skip the polling and give the same status again.
std::optional<ProcessResult> ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (waitStatus_) break;
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                waitStatus_ = status;
                break;
            }
            if (r < 0 && errno != EINTR) {
                waitStatus_ = 0;
                break;
            }
        }
        // Checked after the poll, so a zero timeout still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Output is complete once both pipes are closed; a grandchild may keep
    // them open, so do not wait for that long.
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, which the readers need to append the rest. After two seconds the
    // result carries whatever has arrived.
    cv_.wait_for(lock, std::chrono::seconds(2), [this] { return outClosed_ && errClosed_; });
    ProcessResult r = resultFromStatus(*waitStatus_);
    r.out = out_;
    r.err = err_;
    r.pid = pid_;
    return r;
}

void ChildProcess::kill() {
    {
        std::lock_guard lock(mutex_);
        // A reaped pid may already belong to another process, so nothing is sent once a status is
        // stored.
        if (waitStatus_ || pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);  // its own process group: grandchildren too
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        waitStatus_ = status;
    }
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ChildProcess child(argv, options);
    // Closing the write end gives the child end of file on its first read of stdin.
    if (!options.stdinData) child.closeStdin();
    auto result = child.wait(options.timeout);
    if (result) return *result;
    child.kill();
    // kill() has stored a status, so this wait() returns a result and not nullopt. Normally that
    // is status -1 with termSignal 9.
    ProcessResult r = *child.wait(std::chrono::milliseconds(1000));
    r.timedOut = true;
    return r;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                         std::optional<std::string> stdinData, std::chrono::milliseconds timeout) {
    ProcessOptions options;
    options.env = env;
    options.stdinData = std::move(stdinData);
    options.timeout = timeout;
    return runProcess(argv, options);
}

uint64_t peakResidentBytes(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The value is in kB: for "VmHWM: 2048 kB" stoull skips the blanks, stops at the unit, and
        // 2048 * 1024 gives 2097152. A process that is gone reads as empty text and yields 0.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

size_t cachedPagesIn(int fd, uint64_t offset, uint64_t length) {
    // Mapping alone reads no page in, so the count is not changed by taking it. A length of 0
    // makes mmap fail and gives SIZE_MAX.
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (map == MAP_FAILED) return SIZE_MAX;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // One byte per page, rounded up: 5000 bytes with 4096-byte pages need (5000 + 4095) / 4096 =
    // 2.
    std::vector<unsigned char> resident((length + page - 1) / page);
    size_t cached = SIZE_MAX;
    if (::mincore(map, length, resident.data()) == 0) {
        cached = 0;
        // Only the lowest bit of each byte tells residency; the others are reserved.
        for (unsigned char r : resident) cached += r & 1;
    }
    ::munmap(map, length);
    return cached;
}

uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, so it is kept first.
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

const AppBundle& appBundle() {
    static const AppBundle bundle = [] {
        AppBundle b;
        b.bundle = fs::path(TESK_APP_BUNDLE);
        b.cli = b.bundle / "Contents/MacOS/tesk-engine";
        b.server = b.bundle / "Contents/MacOS/com.brenlow.tesk-engine.server";
        b.runner = b.bundle / "Contents/Helpers/Tesk Engine Runner.app/Contents/MacOS/com.brenlow.tesk-engine.runvz";
        return b;
    }();
    return bundle;
}

fs::path foundationProbe() { return fs::path(TESK_FOUNDATION_PROBE); }
fs::path envelopeRecorderScript() { return fs::path(TESK_ENVELOPE_RECORDER); }

fs::path sourceDir() { return fs::path(TESK_SOURCE_DIR); }
fs::path binaryDir() { return fs::path(TESK_BINARY_DIR); }

std::string hex(const std::string& bytes) { return hexEncode(bytes); }

std::string unhex(const std::string& text) {
    auto bytes = hexDecode(text);
    if (!bytes) {
        // Marks the test as failed but lets it go on, with empty bytes.
        ADD_FAILURE() << "not hex: " << text;
        return {};
    }
    return {bytes->begin(), bytes->end()};
}

// "a\n\nb\n" gives "a", "" and "b": empty lines stay, and a final line end adds none. A '\r'
// before the line end is kept.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    // Copies until end of file without asking for the size, which also suits /proc files that
    // report a size of 0.
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

ProcessResult accountTool(const std::vector<std::string>& argv) {
    ProcessResult r;
    eventually(
        [&] {
            r = runProcess(argv, EnvChanges{});
            // Only a failure whose stderr mentions "lock" is tried again, every 100 ms for up to
            // 30 seconds. Any other failure returns at once, and when time runs out the last
            // result is returned.
            return r.status == 0 || r.err.find("lock") == std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    return r;
}

// The pid's last five digits keep names short and make a clash between parallel tests unlikely:
// pid 1234567 gives the prefix plus "34567".
SystemUser::SystemUser(const std::string& prefix) : name_(prefix + std::to_string(::getpid() % 100000)) {
    // Clears an account of the same name left by an earlier run, which would make useradd fail.
    // Usually there is none, so the result is ignored.
    accountTool({"userdel", name_});
    auto r = accountTool({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                          name_});
    ok_ = r.status == 0;
    // gid_ stays empty when the lookup finds nothing, which makes ok() false. Check ok() before
    // gid(), which reads the optional unchecked.
    if (struct passwd* pw = ::getpwnam(name_.c_str())) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
}

SystemUser::~SystemUser() {
    if (ok_) accountTool({"userdel", name_});
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested before the deadline, so the condition runs at least once even with a zero limit.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

void runAs(const SystemUser& user, const std::string& script, const std::vector<std::string>& args) {
    // Changing ids needs a privileged caller. With -e the shell stops at the first failing
    // command, and the final "sh" fills $0 so that args start at $1.
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(user.uid()),
                                  "--regid=" + std::to_string(user.gid()), "--clear-groups", "--", "/bin/sh",
                                  "-ec", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProcess(argv, EnvChanges{});
    // A fatal assertion returns only from this function, so the caller goes on unless it checks
    // for the failure.
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

std::vector<std::string> filesHolding(const std::filesystem::path& root, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_regular_file follows links, hence the separate link test. An unreadable file reads as
        // empty and does not match a non-empty text.
        if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
            readFile(it->path()).find(text) != std::string::npos) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

// Judges only the last part of each path: ".tmp/a" lists ".tmp" but not the "a" inside. Unlike
// filesHolding, it throws when the directory is missing.
std::vector<std::filesystem::path> hiddenBelow(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> hidden;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.' && name != ".cache.lock") hidden.push_back(entry.path());
    }
    return hidden;
}

}  // namespace tesk::test
