#pragma once

// The runner started from the build's bundle against fresh homes, a machine
// bundle written straight into the data home, the simulated platform's
// settings, and python clients of the runner's API by method path.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/TestSupport.hpp"

namespace tesk::test {

struct RPCResult {
    int code = -1;
    std::string details;
    std::string response;  // the reply's bytes
};

// A user of the system made for a test and removed after it.
class TestUser {
public:
    // uid0: a second name for uid 0 (useradd --non-unique).
    explicit TestUser(bool uid0 = false);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // Supplementary groups, as the user database lists them.
    std::vector<gid_t> groups() const;

private:
    std::string name_;
    std::vector<std::string> groups_;
    bool ok_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// One unprivileged user for the whole test binary, made on first use when
// the tests run as root; null otherwise.
const TestUser* runnerUser();

class RunnerHarness {
public:
    RunnerHarness();

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path dataHome() const { return dir_ / "data"; }
    std::filesystem::path logFile() const { return dir_ / "state" / "runner.log"; }
    std::filesystem::path runDir() const { return dataHome() / "tesk" / "run"; }
    std::filesystem::path bundle(const std::string& name) const { return dataHome() / "tesk" / "data" / name; }
    // The runner's socket: run directory, first 8 bytes of SHA-256 in hex.
    std::filesystem::path socketPath(const std::string& name) const;
    // The environment every runner of this harness gets.
    EnvChanges& env() { return env_; }

    // A machine bundle as the installer leaves it; settings over the
    // configuration's defaults.
    void makeBundle(const std::string& name, const nlohmann::json& settings = nlohmann::json::object());
    // The simulated platform's settings (virtualization.json).
    void writePlatformSettings(const nlohmann::json& settings);

    // Runners start as an unprivileged user: as root, the harness's own
    // test user (its files handed over first), unless asRoot.
    std::shared_ptr<ChildProcess> start(const std::vector<std::string>& args, const EnvChanges& extra = {},
                                        bool asRoot = false);
    ProcessResult runToEnd(const std::vector<std::string>& args, const EnvChanges& extra = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(60), bool asRoot = false);
    // What start() puts before the runner's path, and the options it uses.
    std::vector<std::string> command(const std::vector<std::string>& args, bool asRoot = false);
    ProcessOptions options(const EnvChanges& extra = {});
    // Hands everything below the harness's directory to the test user.
    void handOver();
    // Waits for "server listening on" in the log (not past the exit of the
    // runner last started, which must outlive the wait).
    bool waitServing(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    std::string log() const { return readFile(logFile()); }

    // Whether another process holds the runner's lock on config.json (the
    // F_GETLK probe of the bundle layer; flock as the second runner sees it).
    bool configLocked(const std::string& name) const;

    RPCResult call(const std::string& name, const std::string& method, const std::string& request = {},
                   double timeoutSeconds = 30) const;

    // The guest's reports and commands (the simulated platform's files).
    std::vector<nlohmann::json> guestEvents(const std::string& name) const;
    bool guestCommand(const std::string& name, const nlohmann::json& command) const;

private:
    TempDir dir_{"runvz-it"};
    const TestUser* user_ = nullptr;
    // The last runner start() began; a log wait ends early once it is gone.
    std::weak_ptr<ChildProcess> watched_;
    EnvChanges env_;
};

// The python engine stand-in that records Register calls and their metadata.
class RegistrationRecorder {
public:
    // With runnerSocket each call records whether the runner listened there
    // when it registered.
    explicit RegistrationRecorder(const std::filesystem::path& dir, const std::filesystem::path& runnerSocket = {});
    ~RegistrationRecorder();
    const std::filesystem::path& socket() const { return socket_; }
    std::vector<nlohmann::json> calls() const;
    bool waitForCalls(size_t count, std::chrono::milliseconds limit) const;

private:
    std::filesystem::path socket_, log_;
    ChildProcess process_;
};

std::string hexOf(const std::string& bytes);
std::string bytesOf(const std::string& hex);

}  // namespace tesk::test
