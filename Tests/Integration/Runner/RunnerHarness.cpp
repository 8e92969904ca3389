/*
 * Gives the runner a directory and environment of its own, starts it, and reads its state back
 * from the log, file locks, RPC replies and guest files. start and runToEnd both take their
 * command line from command and their environment from options. When the tests run as root,
 * command first hands the directory to an ordinary test user, so files written before a launch
 * belong to the runner. start also keeps a weak reference to the process, which lets waitForLog
 * give up early once the runner has ended. RPC calls and the recording engine server are Python
 * scripts, and binary messages travel to and from them as hex.
 */
#include "Integration/Runner/RunnerHarness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "Support/InstalledMachine.hpp"

namespace tesk::test {

namespace fs = std::filesystem;
using nlohmann::json;

// The loop variable must be unsigned: a plain char may be negative for bytes from 0x80 up and
// would index outside the digits. Byte 0xAF gives 10 and 15, hence "af".
std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Reverses hexOf. A single digit left at the end is dropped, so "0af" gives just the byte 0x0A.
// Text that is not hex can make std::stoi throw, which call reports as a test failure.
std::string bytesOf(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// ---- TestUser

TestUser::TestUser(bool uid0) {
    // The process id keeps test programs that run side by side apart, and the remainder keeps the
    // name short: process 4194303 gives trv94303u, with the groups trv94303ua and trv94303ub.
    const std::string tag = "trv" + std::to_string(::getpid() % 100000) + (uid0 ? "z" : "u");
    name_ = tag;
    for (const std::string& group : {tag + "a", tag + "b"}) {
        // Only groups that were really created are noted, so the destructor does not delete one
        // that was there before.
        if (accountTool({"groupadd", group}).status == 0) groups_.push_back(group);
    }
    std::vector<std::string> args = {"useradd", "-M", "-s", "/usr/sbin/nologin", "--user-group"};
    if (uid0) {
        // Root already has uid 0, and useradd refuses a uid in use unless it is told that it need
        // not be unique.
        args.insert(args.end(), {"--non-unique", "--uid", "0"});
    } else if (groups_.size() == 2) {
        args.insert(args.end(), {"-G", groups_[0] + "," + groups_[1]});
    }
    args.push_back(name_);
    auto r = accountTool(args);
    struct passwd* pw = ::getpwnam(name_.c_str());
    // Both are needed: useradd reported success, and the account can be looked up.
    ok_ = r.status == 0 && pw;
    if (pw) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
}

TestUser::~TestUser() {
    accountTool({"userdel", name_});
    for (const auto& group : groups_) accountTool({"groupdel", group});
}

// Looks the ids up on each call and leaves out groups that cannot be found, so the result may be
// shorter than groups_.
std::vector<gid_t> TestUser::groups() const {
    std::vector<gid_t> out;
    for (const auto& group : groups_) {
        if (struct group* g = ::getgrnam(group.c_str())) out.push_back(g->gr_gid);
    }
    return out;
}

// ---- RunnerHarness

RunnerHarness::RunnerHarness() : user_(runnerUser()) {
    // This assignment replaces the whole map, so the single variables have to be set after it.
    env_ = freshHomes(dir_.path());
    env_["TESK_ENGINE_LOG_FILE"] = logFile().string();
    // These variables are marked as unset, so values from the shell that runs the tests do not
    // reach the runner. A test that needs one passes it to start.
    env_["TESK_ENGINE_SOCK"] = std::nullopt;
    env_["TESK_ENGINE_REGISTRATION_TOKEN"] = std::nullopt;
    env_["TESK_ENGINE_SENTRY_DSN"] = std::nullopt;
    env_["TESK_ENGINE_VIRTUAL_MACHINE_USER"] = std::nullopt;
    env_["TESK_ENGINE_LOG_LEVEL"] = "debug";
}

// Has to give the same name as the runner does, or no call would reach it. The first 8 of the
// digest's 32 bytes make 16 hex digits, so the file name has 21 characters however long the
// machine's name is. That matters because a Unix socket address has room for only a short path.
fs::path RunnerHarness::socketPath(const std::string& name) const {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    std::string hex = hexOf(std::string(reinterpret_cast<char*>(digest), 8));
    return runDir() / (hex + ".sock");
}

void RunnerHarness::makeBundle(const std::string& name, const json& settings) {
    writeInstalledMachine(bundle(name), name, settings);
}

void RunnerHarness::writePlatformSettings(const json& settings) {
    fs::create_directories(dataHome() / "tesk-platform");
    writeFile(dataHome() / "tesk-platform" / "virtualization.json", settings.dump());
}

// One account serves the whole test program: it is created on first use and removed when the
// program exits. Without root there is no account, and the runner is started as the current user.
const TestUser* runnerUser() {
    if (::geteuid() != 0) return nullptr;
    static std::unique_ptr<TestUser> user = std::make_unique<TestUser>();
    EXPECT_TRUE(user->ok()) << "cannot create the runner's test user";
    return user.get();
}

// Repeated before each launch as the test user, because files the tests wrote since the last one
// belong to root. lchown changes a link itself and not its target, so nothing outside the
// directory changes hands through a link.
void RunnerHarness::handOver() {
    if (!user_) return;
    ::chmod(dir_.path().c_str(), 0755);
    ::lchown(dir_.path().c_str(), user_->uid(), user_->gid());
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        ::lchown(entry.path().c_str(), user_->uid(), user_->gid());
    }
}

std::vector<std::string> RunnerHarness::command(const std::vector<std::string>& args, bool asRoot) {
    std::vector<std::string> argv;
    if (user_ && !asRoot) {
        handOver();
        // setpriv replaces itself with the runner, so the child's process id is the runner's own
        // and signals reach it directly. The "--" keeps setpriv from reading the runner's
        // arguments as its own.
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid()),
                "--regid=" + std::to_string(user_->gid()), "--init-groups", "--"};
    }
    argv.push_back(appBundle().runner.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

ProcessOptions RunnerHarness::options(const EnvChanges& extra) {
    ProcessOptions options;
    options.env = env_;
    // Applied after env_, so a test's own value wins over the harness's default.
    for (const auto& [key, value] : extra) options.env[key] = value;
    return options;
}

std::shared_ptr<ChildProcess> RunnerHarness::start(const std::vector<std::string>& args, const EnvChanges& extra,
                                                   bool asRoot) {
    auto process = std::make_shared<ChildProcess>(command(args, asRoot), options(extra));
    // Only the process started last is watched. runToEnd does not set this, since it returns after
    // the process is done.
    watched_ = process;
    return process;
}

ProcessResult RunnerHarness::runToEnd(const std::vector<std::string>& args, const EnvChanges& extra,
                                      std::chrono::milliseconds limit, bool asRoot) {
    auto opts = options(extra);
    opts.timeout = limit;
    return runProcess(command(args, asRoot), opts);
}

bool RunnerHarness::waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] {
        if (log().find(text) != std::string::npos) return true;
        // A runner that has ended writes no more.
        auto watched = watched_.lock();
        // The log is searched once more after the end is seen, because the text may have been
        // written between the first search and the exit. A wait of 0 ms only asks and does not
        // block.
        if (watched && watched->wait(std::chrono::milliseconds(0))) return log().find(text) != std::string::npos;
        return false;
    }, limit);
}

// A line from an earlier run in the same log counts as well, so a test that starts a second runner
// has to remove the log first.
bool RunnerHarness::waitServing(std::chrono::milliseconds limit) const {
    return waitForLog("server listening on ", limit);
}

// Asks about both kinds of lock, record locks through fcntl and whole-file locks through flock,
// and expects them to agree. F_GETLK only reports the lock in the way and takes none. flock has to
// be tried for real, so a lock gained that way is released at once. A config that cannot be opened
// counts as not locked.
bool RunnerHarness::configLocked(const std::string& name) const {
    int fd = ::open((bundle(name) / "config.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    bool recordLocked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    bool flocked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!flocked) ::flock(fd, LOCK_UN);
    ::close(fd);
    EXPECT_EQ(recordLocked, flocked) << "the two locks disagree";
    return recordLocked || flocked;
}

RPCResult RunnerHarness::call(const std::string& name, const std::string& method, const std::string& request,
                              double timeoutSeconds) const {
    // A program argument cannot hold a zero byte, so the request goes over as hex.
    auto r = runProcess({kPython3, (sourceDir() / "Tests/RunVZ/runvz_call.py").string(), socketPath(name).string(),
                         method, hexOf(request), std::to_string(timeoutSeconds)},
                        EnvChanges{});
    RPCResult result;
    try {
        auto j = json::parse(r.out);
        result.code = j["code"];
        result.details = j["details"];
        result.response = bytesOf(j["response"].get<std::string>());
    } catch (const std::exception& e) {
        // Output that is not JSON, or that lacks a field, fails the test with both output streams
        // in the message. The caller then gets whatever had been filled in by that point.
        ADD_FAILURE() << method << ": " << e.what() << " " << r.out << r.err;
    }
    return result;
}

// Events keep the order of the file, which bootedInRecovery relies on when it takes the first
// boot.
std::vector<json> RunnerHarness::guestEvents(const std::string& name) const {
    std::vector<json> events;
    std::istringstream lines(readFile(dataHome() / "tesk-platform" / "guests" / name / "events.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) events.push_back(json::parse(line, nullptr, false));
    }
    return events;
}

bool RunnerHarness::guestCommand(const std::string& name, const json& command) const {
    const fs::path path = dataHome() / "tesk-platform" / "guests" / name / "control.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts out zeroed and one byte is left over, so the path stays terminated. A
    // longer path would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // The runner serves before its guest has booted: wait for the guest's socket.
    int fd = -1;
    eventually(
        [&] {
            // Each attempt uses a new socket, since one whose connect failed cannot be relied on
            // for another try.
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return true;
            ::close(fd);
            fd = -1;
            return false;
        },
        std::chrono::seconds(10));
    if (fd < 0) return false;
    std::string line = command.dump() + "\n";
    bool sent = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    std::string reply;
    char c;
    while (sent && ::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
    ::close(fd);
    // The reply ends at a newline or when the guest closes the connection. An empty or broken one
    // parses to a value that is no object and so counts as a refusal.
    auto answer = json::parse(reply, nullptr, false);
    return sent && answer.is_object() && answer.value("ok", false);
}

// ---- RegistrationRecorder

namespace {
std::vector<std::string> recorderArgs(const fs::path& socket, const fs::path& log, const fs::path& runnerSocket) {
    std::vector<std::string> args{kPython3, (sourceDir() / "Tests/RunVZ/registration_recorder.py").string(),
                                  socket.string(), log.string()};
    // Without a runner socket the argument is left out and not passed as an empty string.
    if (!runnerSocket.empty()) args.push_back(runnerSocket.string());
    return args;
}
}  // namespace

// process_ is built from the two paths, and C++ initializes members in the order of their
// declaration, so both must be declared before it. Waiting for "ready" lets a test start its
// runner straight after this.
RegistrationRecorder::RegistrationRecorder(const fs::path& dir, const fs::path& runnerSocket)
    : socket_(dir / "engine.sock"), log_(dir / "register.log"), process_(recorderArgs(socket_, log_, runnerSocket)) {
    EXPECT_TRUE(process_.waitForStdout("ready", std::chrono::seconds(30))) << process_.stderrText();
}

// The script's input is closed before the wait. The result of the wait is not checked, so a script
// that is slow to end does not fail the test.
RegistrationRecorder::~RegistrationRecorder() {
    process_.closeStdin();
    process_.wait(std::chrono::seconds(10));
}

std::vector<json> RegistrationRecorder::calls() const {
    std::vector<json> out;
    std::istringstream lines(readFile(log_));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
}

// True for more calls than asked for, too; a test that wants an exact number has to check the size
// of calls() itself.
bool RegistrationRecorder::waitForCalls(size_t count, std::chrono::milliseconds limit) const {
    return eventually([&] { return calls().size() >= count; }, limit);
}

}  // namespace tesk::test
