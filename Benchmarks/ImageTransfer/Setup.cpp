/*
 * Runs commands as measured children and builds what they need around them: a sparse disk bundle,
 * a registry process, a system user and an engine server. The parts meet in the environment: the
 * machine user's constructor sets a variable that later children inherit, and the socket path read
 * there leads to the server's process. Registry, user and server last as long as their objects, so
 * scope decides when each is stopped or removed. A served step starts a server, runs one command,
 * adds the server's usage while it still lives, and then stops it.
 */
#include "ImageTransfer/Setup.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Platform/Virtualization/VZMachineIdentity.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

// Handed to each spawn, so that variables set with setenv before it reach the child.
extern char** environ;

namespace fs = std::filesystem;
using namespace tesk;

namespace imagebench {

namespace {

// Binds to port 0, which lets the kernel pick a free port, and reads the pick back with
// getsockname. The socket is closed again so that the registry can bind the same number.
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool portOpen(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Loops because pwrite may take fewer bytes than asked; each turn resumes at offset + done. The
// offset is absolute, so the descriptor's own position plays no part.
void writeAll(int fd, const std::vector<uint8_t>& data, off_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n <= 0) throw std::runtime_error("cannot write disk");
        done += static_cast<size_t>(n);
    }
}

}  // namespace

RunResult run(std::vector<std::string> argv, bool quiet) {
    // TESK_BENCHMARK_PERF=<dir>: record a profile of each of the benchmark's
    // own children (the stages, the setup's push) there, numbered in the
    // order they ran.
    static int profiles = 0;
    // Only a command whose first argument starts with "child-" is profiled; the CLI's and the
    // tools' runs stay as they are.
    if (const char* perf = std::getenv("TESK_BENCHMARK_PERF"); perf && argv.size() > 1 && argv[1].rfind("child-", 0) == 0) {
        const std::string file = std::string(perf) + "/" + std::to_string(++profiles) + "-" + argv[1] + ".data";
        std::printf("  profile of %s %s: %s\n", argv[0].c_str(), argv[1].c_str(), file.c_str());
        // perf becomes argv[0] here, a bare name, which the spawn below finds through PATH. The
        // time and memory measured are then those of perf with the child under it.
        argv.insert(argv.begin(), {"perf", "record", "-g", "-q", "-o", file, "--"});
    }
    std::fflush(stdout);  // our lines before the child's
    std::vector<char*> args;
    // The pointers lead into argv's own strings, so argv must not change from here until the
    // spawn.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    RunResult result;
    // A command that cannot be spawned returns the untouched result, whose status of -1 reads as
    // "not started".
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    // wait4 rather than waitpid, as it also gives the usage of this one child, with the
    // descendants it has waited for. A signal that interrupts the wait only repeats it.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.maxRSSKiB = usage.ru_maxrss;
    result.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // An exit with 3 gives status 3 and signal 0; a death by signal 9 gives status 137 and signal
    // 9, which lets failure() tell the two apart.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shellQuoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// cmp exits 0 only for equal files; a difference and a file it cannot read both come out as false.
bool sameBytes(const fs::path& a, const fs::path& b) {
    return run({"/usr/bin/cmp", "-s", a.string(), b.string()}, true).status == 0;
}

void makeBundle(const fs::path& dir, uint64_t size, bool fragmented) {
    fs::create_directories(dir);
    ImageConfiguration config;
    config.version = "benchmark";
    std::ofstream(dir / "config.json") << config.encoded();
    // A model and identifier the simulated platform accepts, so that a
    // machine made from the image starts.
    std::ofstream(dir / "metadata.json")
        << ImageMetadata(platform::VZMacHardwareModel(platform::VZMacHardwareModel::currentRevision).dataRepresentation(),
                         platform::VZMacMachineIdentifier().dataRepresentation())
               .encoded();
    {
        std::ofstream aux(dir / "disk-aux.img", std::ios::binary);
        std::string block(1 << 20, 'a');
        for (int i = 0; i < 32; ++i) aux << block;
    }
    int fd = ::open((dir / "disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ftruncate gives the file its full size without allocating data, so whatever is not written
    // below stays a hole.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot create disk");
    // Written in 4 MiB pieces, so that this process stays small: a child
    // inherits its peak RSS figure across exec.
    const uint64_t stripe = fragmented ? MiB : 64 * MiB, piece = std::min(stripe, 4 * MiB);
    std::vector<uint8_t> random(piece), text(piece);
    // A fixed start value, so that every bundle of the same size and layout holds the same bytes.
    // It must not be zero, as the shifts and xors below would then yield zeros forever. It lives
    // outside the loops so that the sequence runs on from piece to piece.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    static const std::string words =
        "kernel: usb 1-1: new high-speed USB device number 2 using xhci_hcd; launchd[1]: service started ";
    // Each round covers four stripes and writes two. In the default layout 2 GiB makes 8 rounds of
    // 256 MiB with 128 MiB written in each, so 1 GiB of data. A rest shorter than four stripes
    // stays a hole.
    for (uint64_t offset = 0; offset + 4 * stripe <= size; offset += 4 * stripe) {
        for (uint64_t p = 0; p < stripe; p += piece) {
            for (size_t i = 0; i < piece; i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(random.data() + i, &state, 8);
            }
            for (size_t i = 0; i < piece; ++i) {
                // Steps 7 characters through the words per byte and one more at each 4096 bytes,
                // so the text compresses well without being one short cycle throughout.
                uint64_t at = offset + p + i;
                text[i] = static_cast<uint8_t>(words[(at * 7 + at / 4096) % words.size()]);
            }
            writeAll(fd, random, static_cast<off_t>(offset + p));
            // The default layout puts the text right after the random stripe, which leaves one
            // hole of two stripes; the fragmented one skips a stripe, which leaves a hole after
            // each piece.
            writeAll(fd, text, static_cast<off_t>(offset + (fragmented ? 2 : 1) * stripe + p));
        }
    }
    ::close(fd);
}

LoopbackRegistry::LoopbackRegistry(const fs::path& dir) : port_(freePort()) {
    fs::create_directories(dir / "storage");
    std::ofstream(dir / "config.yml") << "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
                                      << "storage:\n  filesystem:\n    rootdirectory: " << (dir / "storage").string()
                                      << "\n  delete:\n    enabled: true\nhttp:\n  addr: 127.0.0.1:" << port_ << "\n";
    std::string config = (dir / "config.yml").string();
    char* args[] = {const_cast<char*>("/usr/bin/docker-registry"), const_cast<char*>("serve"),
                    const_cast<char*>(config.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "registry.log").c_str(), O_WRONLY | O_CREAT, 0644);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Up to 200 tries 50 ms apart, about 10 s, ending at the first connection the registry
    // accepts.
    for (int i = 0; i < 200 && !portOpen(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

LoopbackRegistry::~LoopbackRegistry() {
    // The check matters: kill with a pid of -1 would signal every process this one may signal. The
    // wait afterwards reaps the child.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

// For the name, /src/old/build and /src/old/build/ both give "old", while /src/old/out gives
// "out". The trailing slash has to go first, as it leaves an empty file name. The CLI's path is
// still taken from the tree as given.
Build otherBuild(const fs::path& tree) {
    fs::path named = tree.lexically_normal();
    if (named.filename().empty()) named = named.parent_path();
    if (named.filename() == "build") named = named.parent_path();
    return {named.filename().string(), (tree / "Tesk Engine.app/Contents/MacOS/tesk-engine").string()};
}

MachineUser::MachineUser() {
    if (::geteuid() != 0) return;
    name_ = "teskbench" + std::to_string(::getpid() % 100000);
    made_ = run({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_},
                true).status == 0;
    // Set only once the user exists, and before any server starts, since a child sees the
    // environment as it was at its spawn.
    if (made_) ::setenv("TESK_ENGINE_VIRTUAL_MACHINE_USER", name_.c_str(), 1);
}

MachineUser::~MachineUser() {
    if (!made_) return;
    ::unsetenv("TESK_ENGINE_VIRTUAL_MACHINE_USER");
    run({"userdel", name_}, true);
}

// False only for root whose useradd failed; without root there is no user to make.
bool MachineUser::ok() const { return made_ || ::geteuid() != 0; }

// Call it once the image is written, as the recursive chown reaches only files already there. The
// 0755 modes let the user pass through directories that remain root's.
void MachineUser::prepareHomes(const fs::path& root, const fs::path& dataHome, const fs::path& image) const {
    if (!made_) return;
    fs::create_directories(dataHome / "tesk-platform");
    fs::permissions(root, fs::perms(0755));
    fs::permissions(dataHome, fs::perms(0755));
    for (const auto& path : {dataHome / "tesk-platform", image}) {
        if (!run({"chown", "-R", name_ + ":" + name_, path.string()}, true).ok()) {
            throw std::runtime_error("cannot hand " + path.string() + " to " + name_);
        }
    }
}

EngineServerRun::EngineServerRun(const Build& build) : cli_(build.cli) {
    started_ = run({cli_, "server", "start"}, true).ok();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started_ && !run({cli_, "server", "status"}, true).ok()) {
        // Clearing started_ both ends the loop and records the failure.
        if (std::chrono::steady_clock::now() > deadline) started_ = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Must run while the server lives, as its figures come from /proc. Peak memory becomes the larger
// of the two processes', not their sum, while CPU time is added. The server's CPU time counts from
// its own start, so it fits a server started for one step. With no server found the result stays
// unchanged.
void EngineServerRun::addUsage(RunResult& r) const {
    const pid_t pid = serverPid();
    if (pid <= 0) return;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) r.maxRSSKiB = std::max(r.maxRSSKiB, std::atol(line.c_str() + 6));
    }
    std::string stat;
    // The name in this line may itself hold spaces or brackets, so the fields are counted from the
    // last ")".
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    // utime and stime are the 12th and 13th fields after the name's ")".
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) ticks += std::atof(field.c_str());
    }
    // The kernel counts in clock ticks: 250 ticks at 100 per second add 2.5 s.
    r.cpuSeconds += ticks / double(::sysconf(_SC_CLK_TCK));
}

pid_t EngineServerRun::serverPid() {
    const char* path = std::getenv("TESK_ENGINE_SOCK");
    if (!path) return -1;
    const FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its closing zero byte, which the strcpy below relies on.
    if (!fd || std::strlen(path) >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, path);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return -1;
    return peer.pid;
}

// The server starts before run takes its first clock reading, so its start-up is not in the step's
// seconds. The command runs even when the server did not start, but the error then makes ok()
// false whatever its exit status.
RunResult served(const Build& b, const std::vector<std::string>& args) {
    const EngineServerRun server(b);
    std::vector<std::string> argv{b.cli};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, true);
    if (!server.started()) r.error = "the server did not start";
    server.addUsage(r);
    return r;
}

}  // namespace imagebench
