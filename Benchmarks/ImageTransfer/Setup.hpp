#pragma once

// What every step of the image benchmark stands on: a step run as a child
// with its times and peak memory, the benchmark's bundle, a loopback
// registry, the machine user a root run needs and the homes handed to it,
// and the builds compared, each step of one through its own CLI against its
// own server. For the benchmark's other parts.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace imagebench {

constexpr uint64_t MiB = 1ull << 20;

struct RunResult {
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time of the process and its children
    long maxRSSKiB = 0;
    int status = -1;  // the exit status, 128 + the signal, -1 when it never ran
    int signal = 0;
    std::string error;  // set when the step failed for a reason of its own
    // Of an alternating step's other builds: the median over its rounds of
    // this build's time over that build's in the same round; 0 when unset.
    double pairedRatio = 0;

    bool ok() const { return status == 0 && error.empty(); }
    std::string failure() const {
        if (!error.empty()) return "failed (" + error + ")";
        if (signal != 0) return "failed (signal " + std::to_string(signal) + ")";
        if (status < 0) return "failed (not started)";
        return "failed (exit " + std::to_string(status) + ")";
    }
};

// The child's wall time, CPU time and peak RSS; `quiet` sends its output
// away.
RunResult run(std::vector<std::string> argv, bool quiet = false);

double secondsSince(std::chrono::steady_clock::time_point start);

// This program, for its children.
std::string self();

std::string shellQuoted(const std::filesystem::path& path);

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b);

// Stripes of 64 MiB: random, text, then 128 MiB of hole; a quarter
// incompressible, a quarter compressible, half holes. Fragmented: the same
// mix in pieces of 1 MiB, random, hole, text, hole.
void makeBundle(const std::filesystem::path& dir, uint64_t size, bool fragmented = false);

// docker-registry on loopback with its storage in dir; stopped on destruction.
class LoopbackRegistry {
public:
    explicit LoopbackRegistry(const std::filesystem::path& dir);
    ~LoopbackRegistry();
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "http://" + hostPort(); }

private:
    uint16_t port_;
    pid_t pid_ = -1;
};

// A build whose transfers are timed through its own CLI, against its own
// server.
struct Build {
    std::string name;
    std::string cli;
};

// Named after its checkout: the build tree's own name is mostly "build".
Build otherBuild(const std::filesystem::path& tree);

// A user for the machines of a root server (which starts no runner as
// root), made for the benchmark and removed after it. While it lives it is
// the machine user of every command and server the benchmark starts, as a
// root user's set-up has it. Not root: no user, and none is needed.
class MachineUser {
public:
    MachineUser();
    ~MachineUser();
    MachineUser(const MachineUser&) = delete;
    MachineUser& operator=(const MachineUser&) = delete;

    bool ok() const;
    // The homes below `dataHome` passable to the user, the platform's home
    // its own (the runner writes its network state there), and so the
    // stored `image`, as the images a user saves are its own.
    void prepareHomes(const std::filesystem::path& root, const std::filesystem::path& dataHome,
                      const std::filesystem::path& image) const;

private:
    std::string name_;
    bool made_ = false;
};

// A build's engine server over the round's homes, for as long as it lives.
class EngineServerRun {
public:
    explicit EngineServerRun(const Build& build);
    ~EngineServerRun() { run({cli_, "server", "stop"}, true); }
    EngineServerRun(const EngineServerRun&) = delete;
    EngineServerRun& operator=(const EngineServerRun&) = delete;
    bool started() const { return started_; }

    // The server's peak RSS and CPU time so far added to a step's, as the
    // work of a pull or a push is the server's.
    void addUsage(RunResult& r) const;

private:
    // Who listens on the engine's socket, as the kernel reports it.
    static pid_t serverPid();

    std::string cli_;
    bool started_ = false;
};

// A step of the build's CLI with the build's own server started for it, as
// a user runs it (a root server also lays the homes out for the machine
// user); failed when the server did not start.
RunResult served(const Build& b, const std::vector<std::string>& args);

}  // namespace imagebench
