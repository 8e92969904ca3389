/*
 * Runs launch agents described by property lists inside a bundle and keeps one small job record
 * per label on disk. Public calls first turn the property list into an AgentDefinition, then look
 * up the record under its label. Starting and stopping a job happen under a file lock shared
 * between processes, while the two queries read the record without it. A job counts as running
 * when the recorded process id and start time both match a live process, so later calls from other
 * processes can recognise it.
 */
#include "Platform/ServiceManagement/SMAppService.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Posix/SystemCalls.hpp"
#include "Platform/SystemConfiguration/PropertyList.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace tesk::platform {

namespace {

using Code = ServiceManagementError::Code;

// An XDG_STATE_HOME or HOME that is set but empty is treated like an unset one; the password
// database is the last resort for the home directory.
fs::path stateHome() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && *xdg) return fs::path(xdg);
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        if (const passwd* pw = getpwuid(getuid())) h = pw->pw_dir;
    }
    return fs::path(h) / ".local" / "state";
}

// What launch and the stop sequence need from the property list, already checked. After
// readDefinition, label, program and arguments are not empty.
struct AgentDefinition {
    std::string label;
    fs::path program;
    std::vector<std::string> arguments;  // argv, the program's name first
    std::map<std::string, std::string> environment;
    std::optional<fs::path> workingDirectory;
    std::optional<fs::path> standardOut, standardError;
    std::chrono::milliseconds exitTimeout{20000};
};

// Throws notFound when the file cannot be opened and invalidPropertyList for content it refuses.
// Optional keys may be absent, but one that is present with the wrong type is an error rather than
// being ignored.
AgentDefinition readDefinition(const fs::path& bundle, const fs::path& plistURL, const std::string& plistName) {
    std::ifstream in(plistURL, std::ios::binary);
    if (!in) throw ServiceManagementError(Code::notFound, "No launch agent named " + plistName + " in " + bundle.string());
    std::stringstream text;
    text << in.rdbuf();
    auto root = PropertyList::parse(text.str());
    auto invalid = [&](const std::string& why) {
        return ServiceManagementError(Code::invalidPropertyList, "Invalid launch agent " + plistName + ": " + why);
    };
    if (!root) throw invalid("not a property list");
    AgentDefinition def;
    // Keeps absence apart from a wrong type: a missing key gives nothing, a value of another kind
    // throws.
    auto string = [&](const char* key) -> std::optional<std::string> {
        auto it = root->find(key);
        if (it == root->end()) return std::nullopt;
        if (auto s = it->second.get<std::string>()) return *s;
        throw invalid(std::string(key) + " is not a string");
    };
    auto label = string("Label");
    if (!label || label->empty()) throw invalid("missing Label");
    def.label = *label;
    // BundleProgram wins when both keys are present; Program is then not even looked at.
    if (auto p = string("BundleProgram")) def.program = bundle / *p;
    else if (auto q = string("Program")) def.program = *q;
    if (auto it = root->find("ProgramArguments"); it != root->end()) {
        auto array = it->second.get<PlistArray>();
        if (!array) throw invalid("ProgramArguments is not an array");
        for (const auto& v : *array) {
            auto s = v.get<std::string>();
            if (!s) throw invalid("ProgramArguments holds a value that is not a string");
            def.arguments.push_back(*s);
        }
    }
    // With no program key the first argument serves as both the executable and argv[0]. Since
    // launch uses execve, that name is taken as a path and not searched for in PATH.
    if (def.program.empty()) {
        if (def.arguments.empty()) throw invalid("neither a program nor program arguments");
        def.program = def.arguments.front();
    }
    // The program receives its own path as argv[0] when the list gives no arguments, so argv is
    // not empty at exec.
    if (def.arguments.empty()) def.arguments.push_back(def.program.string());
    if (auto it = root->find("EnvironmentVariables"); it != root->end()) {
        auto dict = it->second.get<PlistDictionary>();
        if (!dict) throw invalid("EnvironmentVariables is not a dictionary");
        for (const auto& [k, v] : *dict) {
            auto s = v.get<std::string>();
            if (!s) throw invalid("environment variable " + k + " is not a string");
            def.environment[k] = *s;
        }
    }
    // With a state home of /s, "logs/a.log" becomes "/s/logs/a.log", while "/tmp/a.log" stays as
    // it is.
    auto belowState = [](const std::string& p) { return fs::path(p).is_absolute() ? fs::path(p) : stateHome() / p; };
    if (auto w = string("WorkingDirectory")) def.workingDirectory = *w;
    if (auto o = string("StandardOutPath")) def.standardOut = belowState(*o);
    if (auto e = string("StandardErrorPath")) def.standardError = belowState(*e);
    if (auto it = root->find("ExitTimeOut"); it != root->end()) {
        auto n = it->second.get<int64_t>();
        // Zero is allowed and means that SIGKILL follows SIGTERM without a grace period if the job
        // is still there at the first check.
        if (!n || *n < 0 || *n > 3600) throw invalid("ExitTimeOut is not a number of seconds");
        def.exitTimeout = std::chrono::seconds(*n);
    }
    return def;
}

// The start time of a process in clock ticks since boot, or nothing when it
// is gone or a zombie.
std::optional<unsigned long long> processStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // The process name sits in parentheses and may itself contain spaces or ')', so fields are
    // counted from the last ')' on the line.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // After the name: state is field 3, start time field 22.
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    try {
        // fields[0] is field 3, hence field 22 is at index 22 - 3 = 19.
        return std::stoull(fields[19]);
    } catch (...) {
        return std::nullopt;
    }
}

// The pid alone could later belong to another process; pid and start time together identify the
// job. An "approval" record keeps both at 0.
struct JobRecord {
    std::string state;  // "running" or "approval"
    pid_t pid = 0;
    unsigned long long startTime = 0;
};

// The decimal number at the start of a record value (after blanks, with an
// optional sign); nothing when there is none or it is out of range, and the
// line is then skipped.
template <typename Number>
std::optional<Number> leadingNumber(const std::string& text, Number (*parse)(const char*, char**, int)) {
    // strtol and strtoull set errno on overflow but do not clear it on success, so an old ERANGE
    // would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const Number value = parse(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

fs::path recordPath(const std::string& label) { return SMAppService::recordDirectory() / (label + ".job"); }

// Nothing means that no record could be opened, which callers read as not registered. Lines
// without '=' and unknown keys are skipped.
std::optional<JobRecord> readRecord(const std::string& label) {
    std::ifstream in(recordPath(label));
    if (!in) return std::nullopt;
    JobRecord record;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "state") {
            record.state = value;
        } else if (key == "pid") {
            if (auto pid = leadingNumber<long>(value, std::strtol)) record.pid = static_cast<pid_t>(*pid);
        } else if (key == "start") {
            if (auto start = leadingNumber<unsigned long long>(value, std::strtoull)) record.startTime = *start;
        }
    }
    // A record without a state counts as running, but recordRuns still demands a matching pid and
    // start time, so an empty file reads as registered with no live job.
    if (record.state.empty()) record.state = "running";
    return record;
}

// Writes a neighbouring file and renames it over the record, so status and runningProcess, which
// take no lock, see either the old record or the complete new one.
void writeRecord(const std::string& label, const JobRecord& record) {
    auto path = recordPath(label);
    auto temp = path;
    temp += ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "state=" << record.state << "\npid=" << record.pid << "\nstart=" << record.startTime << "\n";
        // Flushing before the rename brings a write error to light while the old record is still
        // in place.
        if (!out.flush()) throw ServiceManagementError(Code::launchFailed, "Cannot write job record " + temp.string());
    }
    fs::rename(temp, path);
}

// Guards against reused process ids. If the record says pid 4242 with start 900 and that pid now
// belongs to a process started at 5000, the job is taken as ended and nobody signals the newcomer.
bool recordRuns(const JobRecord& record) {
    if (record.state != "running" || record.pid <= 0) return false;
    auto start = processStartTime(record.pid);
    return start && *start == record.startTime;
}

// Serialises the operations on the job records of all processes of the user.
class RecordLock {
public:
    RecordLock() {
        // Also creates the directory that writeRecord relies on, so the lock must be taken before
        // a record is written.
        fs::create_directories(SMAppService::recordDirectory());
        // Close-on-exec matters here: the lock belongs to the open file, which forked children
        // share, so a started agent that kept the descriptor would hold the lock for its whole
        // life.
        fd_ = ::open((SMAppService::recordDirectory() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            (void)retryOnInterrupt([&] { return ::flock(fd_, LOCK_EX); });
        }
    }
    ~RecordLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int fd_ = -1;
};

// Output is appended, so restarting an agent keeps its earlier log. A failure to create the parent
// directory is not reported here because the open that follows then fails and carries the error.
int openOutput(const std::optional<fs::path>& path) {
    if (!path) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    return ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Collects short reads until size bytes have arrived; end of file or an error before that gives
// false.
bool readAll(int fd, void* buffer, size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = retryOnInterrupt([&] { return ::read(fd, p, size); });
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Starts the program detached from the caller (double fork, new session) and
// returns its process id once exec has succeeded.
pid_t launch(const AgentDefinition& def) {
    // Argument and environment arrays are completed before the fork, since the child of a
    // multithreaded process may not allocate memory until exec.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The agent's own variables replace inherited ones of the same name.
    for (const auto& [k, v] : def.environment) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    // Pointers are taken once envStrings is full; growing it later could move the strings and
    // leave them dangling.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = def.arguments;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string program = def.program.string();
    std::string workingDirectory = def.workingDirectory ? def.workingDirectory->string() : "/";

    int outFd = openOutput(def.standardOut);
    // Equal paths, or both absent, share one descriptor. The -1 is then a marker and not a
    // failure, which is why the check below compares the paths again.
    int errFd = def.standardError == def.standardOut ? -1 : openOutput(def.standardError);
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (outFd < 0 || nullFd < 0 || (def.standardError != def.standardOut && errFd < 0)) {
        int e = errno;
        for (int fd : {outFd, errFd, nullFd})
            if (fd >= 0) ::close(fd);
        throw ServiceManagementError(Code::launchFailed, "Cannot open the output of " + def.label + ": " + errnoText(e));
    }
    if (errFd < 0) errFd = outFd;

    int report[2];
    // Close-on-exec makes the pipe tell success: exec closes the agent's write end and the parent
    // reads end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(outFd);
        if (errFd != outFd) ::close(errFd);
        ::close(nullFd);
        throw ServiceManagementError(Code::launchFailed, std::string("Cannot start ") + def.label + ": " + errnoText(e));
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        // The second fork leaves the agent without session leadership, so it cannot pick up a
        // controlling terminal, and its parent exits at once, so the caller never has to reap it.
        pid_t grandchild = ::fork();
        if (grandchild != 0) {
            int value = grandchild;
            (void)!::write(report[1], &value, sizeof value);
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        // Blocked signals survive exec; with the caller's mask the agent might not react to the
        // SIGTERM that unregister sends.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across exec, so they are set back to their defaults. The
        // dup2 calls below yield descriptors without close-on-exec, which is how the output stays
        // open in the agent.
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        int e = 0;
        // A directory that cannot be entered is reported through the same errno value as a failed
        // exec, and the program is not started.
        if (::chdir(workingDirectory.c_str()) != 0) e = errno;
        if (e == 0) {
            ::execve(program.c_str(), argv.data(), envp.data());
            e = errno;
        }
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    // Kept before the closes, which may change errno. The parent must close its own write end, or
    // its reads would never reach end of file.
    int spawnErrno = errno;
    ::close(report[1]);
    ::close(outFd);
    if (errFd != outFd) ::close(errFd);
    ::close(nullFd);
    if (child < 0) {
        ::close(report[0]);
        throw ServiceManagementError(Code::launchFailed, std::string("Cannot start ") + def.label + ": " + errnoText(spawnErrno));
    }
    // Reaps the intermediate child, which exits right after its fork, so this wait is short.
    int status = 0;
    (void)retryOnInterrupt([&] { return ::waitpid(child, &status, 0); });
    int pid = -1, execErrno = 0;
    bool gotPid = readAll(report[0], &pid, sizeof pid);
    // End of file after the pid is taken as a successful exec; a further int is the errno of the
    // failed chdir or execve.
    bool execFailed = gotPid && readAll(report[0], &execErrno, sizeof execErrno);
    ::close(report[0]);
    if (!gotPid || pid <= 0)
        throw ServiceManagementError(Code::launchFailed, "Cannot start " + def.label + ": fork failed");
    if (execFailed)
        throw ServiceManagementError(Code::launchFailed,
                                     "Cannot start " + def.label + ": " + program + ": " + errnoText(execErrno));
    return pid;
}

// Polls every 10 ms because the agent is not a child of this process and cannot be waited for. The
// job is checked before the deadline, so a limit of 0 still looks once.
bool waitGone(const JobRecord& record, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (recordRuns(record)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

fs::path SMAppService::recordDirectory() { return stateHome() / "service-management" / "agents"; }

SMAppService SMAppService::agent(const std::string& plistName) { return SMAppService(MainBundle::bundleURL(), plistName); }

SMAppService::SMAppService(fs::path bundleURL, std::string plistName)
    : bundleURL_(std::move(bundleURL)), plistName_(std::move(plistName)) {
    plistURL_ = bundleURL_ / "Contents" / "Library" / "LaunchAgents" / plistName_;
}

// The definition is read before locking, so a bad property list throws without touching any
// record. The lock is then held across check, launch and write, so that two callers do not both
// start the agent.
void SMAppService::registerService() {
    auto def = readDefinition(bundleURL_, plistURL_, plistName_);
    RecordLock lock;
    auto record = readRecord(def.label);
    if (record && recordRuns(*record)) return;
    const char* approval = std::getenv(requireApprovalVariable);
    if (approval && std::string(approval) == "1") {
        // The record is written before the throw, so status answers requiresApproval afterwards. A
        // later call without the variable finds no running job and starts it.
        writeRecord(def.label, JobRecord{"approval", 0, 0});
        throw ServiceManagementError(Code::launchFailed, "Operation not permitted: " + def.label + " awaits the user's approval");
    }
    pid_t pid = launch(def);
    auto start = processStartTime(pid);
    // A job that has already ended has no start time to read and is recorded with 0.
    writeRecord(def.label, JobRecord{"running", pid, start.value_or(0)});
}

// A job that has ended by itself, or one awaiting approval, gets no signal; just its record is
// removed.
void SMAppService::unregister() {
    auto def = readDefinition(bundleURL_, plistURL_, plistName_);
    RecordLock lock;
    auto record = readRecord(def.label);
    if (!record)
        throw ServiceManagementError(Code::notRegistered, "Operation not permitted: " + def.label + " is not registered");
    if (recordRuns(*record)) {
        ::kill(record->pid, SIGTERM);
        if (!waitGone(*record, def.exitTimeout)) {
            ::kill(record->pid, SIGKILL);
            // If the process outlives SIGKILL by 5 seconds the throw leaves the record in place,
            // so the call can be repeated.
            if (!waitGone(*record, std::chrono::seconds(5)))
                throw ServiceManagementError(Code::stopFailed, "Cannot stop " + def.label + " (process " +
                                                                   std::to_string(record->pid) + ")");
        }
    }
    std::error_code ec;
    fs::remove(recordPath(def.label), ec);
}

// A property list that is present but invalid also answers notFound.
SMAppService::Status SMAppService::status() const {
    std::optional<AgentDefinition> def;
    try {
        def = readDefinition(bundleURL_, plistURL_, plistName_);
    } catch (const ServiceManagementError&) {
        return Status::notFound;
    }
    auto record = readRecord(def->label);
    if (!record) return Status::notRegistered;
    if (record->state == "approval") return Status::requiresApproval;
    // Enabled means registered: a job whose process has ended still answers this, and
    // runningProcess tells the difference.
    return Status::enabled;
}

// Errors in the definition are not passed on; they give nothing, as do a missing record and an
// ended job.
std::optional<pid_t> SMAppService::runningProcess() const {
    std::optional<AgentDefinition> def;
    try {
        def = readDefinition(bundleURL_, plistURL_, plistName_);
    } catch (const ServiceManagementError&) {
        return std::nullopt;
    }
    auto record = readRecord(def->label);
    if (record && recordRuns(*record)) return record->pid;
    return std::nullopt;
}

}  // namespace tesk::platform
