// Pull and push of a stored image through a loopback registry, beside
// skopeo copying the same image's blobs between the same registry and a
// local directory; then export and import of the same bundle with the CLI,
// beside tar and lz4 doing the same. Each transfer also beside its floor on
// this machine, measured in the same run for the benchmark's own disk and
// chunk (see Floors): a durable direct write of the disk's data, a cold read
// of it by 8 parallel readers, one GET and one upload of the largest chunk
// to the same registry, and every chunk fetched over four connections. Wall
// times, ratios to the floor and to the other builds, and peak memory of
// each run.
//
//   ImageTransferBenchmark [--archive-only | --registry-only | --conditions] [--other-build <build-dir> ...]
//                          [--fragmented] [--archived] [--rounds <n>] [size-in-GiB ...]   (default: 2 4)
//   ImageTransferBenchmark make-bundle [--fragmented] <directory> <size-in-GiB>
//   ImageTransferBenchmark layout-floor <disk> <scratch-file> [--flush-behind]
//
// --archive-only skips the registry transfers, --registry-only the export
// and import; make-bundle only writes the benchmark's bundle, for timing
// single steps by hand, layout-floor times the import's floor for that disk
// alone. --fragmented lays the disk's data out in pieces of
// 1 MiB with a hole of 1 MiB after each, as a disk that has been used for a
// while holds it, instead of in stripes of 64 MiB; the import's floor is
// then that layout's own (see Floors). --archived pushes the image every
// pull starts from in the archived layout instead of the chunked one.
// --other-build runs every transfer of another build
// tree too (its own CLI and server), alternating with this one's
// in the same run, so that a change is measured against the build before it
// on the same machine at the same load; --rounds gives the export and import
// that many alternating runs per build (at least 3) and the registry
// transfers that many rounds. --conditions times instead, per build,
// condition and round, a pull (durable), a machine run from it right after
// (the CLI's `vm run --image` through the build's server, until the machine
// runs), another pull with an export right after it, an export
// and a push from a cold cache and an import, each after a sync, after other
// work's writes and with every processor busy, and prints their medians
// (it drops the caches of the whole machine: root only).
// Each pull runs three times per build and
// round: right after skopeo has written its copy (a page cache full of dirty
// pages, as after any other work), after a sync, and after a sync with the
// sync that puts its writes on the disk timed too. The registry rounds also
// time each stage alone (chunker, LZ4, SHA-256, GET, PUT, writes), with the
// machine's load, as the figures mean little on a busy machine. Each
// transfer is the build's CLI against the build's server, started for it
// (so that the peak RSS shown, the larger of the two, is the transfer's
// own), run as root with a machine user made for the benchmark. A failed
// step shows as failed, never as a time or a ratio, and makes the
// benchmark exit 1 after printing.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Image/DiskIterator.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"
#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "Platform/Compression/LZ4Stream.hpp"
#include "Platform/Virtualization/VZMachineIdentity.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tesk;

namespace {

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

// Set once any step's result is shown as failed: the benchmark then exits
// non-zero after printing everything, so a failed run is never taken for a
// slow or fast one.
bool stepFailed = false;

// A step's wall time as the tables show it, or how it failed; `width` is the
// width of the number alone.
std::string timeText(const RunResult& r, int width = 6) {
    if (!r.ok()) {
        stepFailed = true;
        return r.failure();
    }
    char text[32];
    std::snprintf(text, sizeof text, "%*.2f s", width, r.seconds);
    return text;
}

// The ratio of two steps' times, or "-" when either failed.
std::string ratioText(const RunResult& a, const RunResult& b, int width = 5) {
    if (!a.ok() || !b.ok() || b.seconds <= 0) return std::string(size_t(width), ' ') + "-";
    char text[32];
    std::snprintf(text, sizeof text, "%*.2fx", width, a.seconds / b.seconds);
    return text;
}

RunResult run(std::vector<std::string> argv, bool quiet = false) {
    // TESK_BENCHMARK_PERF=<dir>: record a profile of each of the benchmark's
    // own children (the stages, the setup's push) there, numbered in the
    // order they ran.
    static int profiles = 0;
    if (const char* perf = std::getenv("TESK_BENCHMARK_PERF"); perf && argv.size() > 1 && argv[1].rfind("child-", 0) == 0) {
        const std::string file = std::string(perf) + "/" + std::to_string(++profiles) + "-" + argv[1] + ".data";
        std::printf("  profile of %s %s: %s\n", argv[0].c_str(), argv[1].c_str(), file.c_str());
        argv.insert(argv.begin(), {"perf", "record", "-g", "-q", "-o", file, "--"});
    }
    std::fflush(stdout);  // our lines before the child's
    std::vector<char*> args;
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
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.maxRSSKiB = usage.ru_maxrss;
    result.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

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

// docker-registry on loopback with its storage in dir; stopped on destruction.
class LoopbackRegistry {
public:
    explicit LoopbackRegistry(const fs::path& dir) : port_(freePort()) {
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
        for (int i = 0; i < 200 && !portOpen(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~LoopbackRegistry() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "http://" + hostPort(); }

private:
    uint16_t port_;
    pid_t pid_ = -1;
};

void writeAll(int fd, const std::vector<uint8_t>& data, off_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n <= 0) throw std::runtime_error("cannot write disk");
        done += static_cast<size_t>(n);
    }
}

// Stripes of 64 MiB: random, text, then 128 MiB of hole; a quarter
// incompressible, a quarter compressible, half holes. Fragmented: the same
// mix in pieces of 1 MiB, random, hole, text, hole.
void makeBundle(const fs::path& dir, uint64_t size, bool fragmented = false) {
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
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot create disk");
    // Written in 4 MiB pieces, so that this process stays small: a child
    // inherits its peak RSS figure across exec.
    const uint64_t stripe = fragmented ? MiB : 64 * MiB, piece = std::min(stripe, 4 * MiB);
    std::vector<uint8_t> random(piece), text(piece);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    static const std::string words =
        "kernel: usb 1-1: new high-speed USB device number 2 using xhci_hcd; launchd[1]: service started ";
    for (uint64_t offset = 0; offset + 4 * stripe <= size; offset += 4 * stripe) {
        for (uint64_t p = 0; p < stripe; p += piece) {
            for (size_t i = 0; i < piece; i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(random.data() + i, &state, 8);
            }
            for (size_t i = 0; i < piece; ++i) {
                uint64_t at = offset + p + i;
                text[i] = static_cast<uint8_t>(words[(at * 7 + at / 4096) % words.size()]);
            }
            writeAll(fd, random, static_cast<off_t>(offset + p));
            writeAll(fd, text, static_cast<off_t>(offset + (fragmented ? 2 : 1) * stripe + p));
        }
    }
    ::close(fd);
}

int childPush(const std::string& url, const fs::path& bundleDir, OCI::DiskFormat format) {
    Registry registry(url, URLSession::shared(), "v2", {});
    registry.authenticate(std::nullopt, true);
    const auto& config = GlobalConfig::shared();
    ImageStore store(StoreDirectories::of(config));
    ImageStore::TransferOptions options;
    options.concurrency = 4;
    // The registry's host and port name the remote image, as a user writes it.
    const std::string hostPort = url.substr(url.find("://") + 3);
    store.push(store.bundle(bundleDir), registry, ImageNameComponents(hostPort + "/bench/img:v1"),
               format, options, config.tmpDirURL / "push-cache");
    return 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the whole file in 8 MiB pieces, handing each to use.
template <typename Use>
void readPieces(const fs::path& path, Use&& use) {
    std::vector<uint8_t> buffer(8 * MiB);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n <= 0) break;
        use(buffer.data(), static_cast<size_t>(n));
        at += n;
    }
    ::close(fd);
}

// Each stage of a transfer alone, so that the distance of pull and push to
// the machine's limits shows: the chunker, LZ4 on one and on several
// threads, SHA-256, one GET and one PUT of the largest chunk through the
// registry (which must hold it already), and a sparse copy of the disk.
int childStages(const std::string& url, const fs::path& disk, const fs::path& out, const std::string& emptyURL) {
    fs::create_directories(out);
    auto start = std::chrono::steady_clock::now();
    std::vector<DiskChunk> cut;
    {
        DiskIterator chunks(disk, CheckedDirectory::openTop(out));
        while (auto chunk = chunks.next()) cut.push_back(*chunk);
    }
    int64_t compressed = 0;
    for (const auto& chunk : cut) compressed += chunk.size;
    std::printf("  stage  cut (LZ4 + SHA-256 + chunk file)  %6.2f s   %zu chunk(s), %.0f MiB\n", secondsSince(start),
                cut.size(), compressed / double(MiB));

    for (int threads : {1, 4}) {
        platform::LZ4StreamEncoder::Options options;
        options.linkBlocks = false;
        options.threads = threads;
        platform::LZ4StreamEncoder encoder(options);
        uint64_t bytes = 0;
        auto sink = [&](const uint8_t*, size_t n) { bytes += n; };
        start = std::chrono::steady_clock::now();
        readPieces(disk, [&](const uint8_t* data, size_t n) { encoder.push(data, n, sink); });
        encoder.finish(sink);
        std::printf("  stage  LZ4 encode, %d thread(s)           %6.2f s\n", threads, secondsSince(start));
    }
    if (cut.empty()) return 0;
    const DiskChunk& largest = *std::max_element(cut.begin(), cut.end(), [](const auto& a, const auto& b) { return a.size < b.size; });

    start = std::chrono::steady_clock::now();
    for (const auto& chunk : cut) {
        SHA256Hasher hasher;
        readPieces(chunk.url, [&](const uint8_t* data, size_t n) { hasher.update(data, n); });
        hasher.finalizeHex();
    }
    std::printf("  stage  SHA-256 of the chunks              %6.2f s\n", secondsSince(start));

    start = std::chrono::steady_clock::now();
    for (const auto& chunk : cut) {
        platform::LZ4StreamDecoder decoder;
        readPieces(chunk.url, [&](const uint8_t* data, size_t n) { decoder.push(data, n, [](const uint8_t*, size_t) {}); });
    }
    std::printf("  stage  LZ4 decode of the chunks           %6.2f s\n", secondsSince(start));

    {
        HTTPRequest request(url + "/v2/bench/img/blobs/" + largest.digest, "GET");
        HTTPStreamDelegate delegate;
        uint64_t bytes = 0;
        delegate.didReceiveData = [&](const uint8_t*, size_t n) { bytes += n; };
        start = std::chrono::steady_clock::now();
        URLSession().perform(request, delegate);
        std::printf("  stage  GET of the largest chunk           %6.2f s   %.0f MiB\n", secondsSince(start), bytes / double(MiB));
    }
    {
        Registry registry(emptyURL, URLSession::shared(), "v2", {});
        registry.authenticate(std::nullopt, true);
        start = std::chrono::steady_clock::now();
        registry.pushBlob(largest.blob->source(), "bench/stage", largest.digest, nullptr);
        std::printf("  stage  PUT of the largest chunk           %6.2f s\n", secondsSince(start));
    }
    {
        // The same bytes as a push sends a chunk while cutting it: POST,
        // PATCH pieces, PUT ?digest=, here from the finished file.
        Registry registry(emptyURL, URLSession::shared(), "v2", {});
        registry.authenticate(std::nullopt, true);
        GrowingBlob blob(FileDescriptor(::fcntl(largest.blob->source().fd, F_DUPFD_CLOEXEC, 0)), largest.url);
        blob.finish(largest.digest, largest.size);
        start = std::chrono::steady_clock::now();
        registry.pushBlob(blob, "bench/pieces", nullptr);
        std::printf("  stage  POST, PATCHes, PUT of that chunk   %6.2f s\n", secondsSince(start));
    }
    for (const auto& chunk : cut) fs::remove(chunk.url);

    fs::path copy = out / "disk-copy.img";
    start = std::chrono::steady_clock::now();
    sparseCopy(disk, copy);
    ::sync();
    std::printf("  stage  sparse copy of the disk (+ sync)   %6.2f s\n", secondsSince(start));
    fs::remove(copy);
    return 0;
}

// The archive calls of export and import with a given thread count: 1 is
// the single-threaded writer whose bytes the CLI's export must match.
int childPack(const fs::path& bundleDir, const fs::path& archive, int threads) {
    auto start = std::chrono::steady_clock::now();
    auto file = platform::openFileStream(archive, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file) throw std::runtime_error("cannot create " + archive.string());
    auto compressed = platform::compressionStream(*file, platform::ArchiveCompression::lz4, 4 << 20,
                                                  platform::ArchiveFlagDeduplicateData, threads);
    platform::ArchiveEncodeStream encoder(*compressed, platform::ArchiveFlagDeduplicateData);
    encoder.writeDirectoryContents(bundleDir, platform::ArchiveFieldKeySet::parse("TYP,PAT,LNK,DEV,DAT,UID,GID,MOD,FLG"),
                                   [](platform::ArchiveEntryMessage message, const std::string& path) {
                                       if (message != platform::ArchiveEntryMessage::searchExclude) {
                                           return platform::ArchiveSelection::ok;
                                       }
                                       return path == "config.json" || path == "disk.img" ||
                                                      path == "disk-aux.img" || path == "metadata.json"
                                                  ? platform::ArchiveSelection::ok
                                                  : platform::ArchiveSelection::skip;
                                   });
    encoder.close();
    compressed->close();
    file->close();
    std::printf("  pack with %d thread(s): %.2f s\n", threads,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

int childUnpack(const fs::path& archive, const fs::path& destination, int threads) {
    auto start = std::chrono::steady_clock::now();
    fs::create_directories(destination);
    auto file = platform::openFileStream(archive, O_RDONLY, 0);
    if (!file) throw std::runtime_error("cannot open " + archive.string());
    auto plain = platform::decompressionStream(*file, platform::ArchiveFlagNone, threads);
    platform::ArchiveDecodeStream decoder(*plain, platform::ArchiveFlagNone);
    platform::ArchiveExtractStream extractor(destination, platform::ArchiveFlagIgnoreOperationNotPermitted);
    platform::processArchive(decoder, extractor);
    extractor.close();
    std::printf("  unpack with %d thread(s): %.2f s\n", threads,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

std::string shellQuoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    return run({"/usr/bin/cmp", "-s", a.string(), b.string()}, true).status == 0;
}

// The fastest of a few runs (`between` runs after each, untimed): on a
// shared machine a single run mostly measures the neighbours.
constexpr int kArchiveRuns = 3;

RunResult bestOf(const std::vector<std::string>& argv, const std::function<void()>& between = {}) {
    std::optional<RunResult> best;
    for (int i = 0; i < kArchiveRuns; ++i) {
        RunResult r = run(argv, true);
        if (!r.ok()) return r;
        if (!best || r.seconds < best->seconds) best = r;
        if (between && i + 1 < kArchiveRuns) between();
    }
    return *best;
}

// A build whose transfers are timed through its own CLI, against its own
// server.
struct Build {
    std::string name;
    std::string cli;
};

// Named after its checkout: the build tree's own name is mostly "build".
Build otherBuild(const fs::path& tree) {
    fs::path named = tree.lexically_normal();
    if (named.filename().empty()) named = named.parent_path();
    if (named.filename() == "build") named = named.parent_path();
    return {named.filename().string(), (tree / "Tesk Engine.app/Contents/MacOS/tesk-engine").string()};
}

// The image every registry step starts from, pushed by this build's library
// as setup: without it no step below means anything.
// The layout the image every pull starts from is pushed in (--archived).
OCI::DiskFormat fixtureFormat = OCI::DiskFormat::compressed;

void pushFixture(const LoopbackRegistry& registry, const fs::path& bundle) {
    const RunResult pushed = run({self(), "child-push", registry.url(), bundle.string(),
                                  fixtureFormat == OCI::DiskFormat::archived ? "archived" : "chunked"});
    if (!pushed.ok()) throw std::runtime_error("the benchmark's image could not be pushed: " + pushed.failure());
}

// A user for the machines of a root server (which starts no runner as
// root), made for the benchmark and removed after it. While it lives it is
// the machine user of every command and server the benchmark starts, as a
// root user's set-up has it. Not root: no user, and none is needed.
class MachineUser {
public:
    MachineUser() {
        if (::geteuid() != 0) return;
        name_ = "teskbench" + std::to_string(::getpid() % 100000);
        made_ = run({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_},
                    true).status == 0;
        if (made_) ::setenv("TESK_ENGINE_VIRTUAL_MACHINE_USER", name_.c_str(), 1);
    }
    ~MachineUser() {
        if (!made_) return;
        ::unsetenv("TESK_ENGINE_VIRTUAL_MACHINE_USER");
        run({"userdel", name_}, true);
    }
    MachineUser(const MachineUser&) = delete;
    MachineUser& operator=(const MachineUser&) = delete;

    bool ok() const { return made_ || ::geteuid() != 0; }
    // The homes below `dataHome` passable to the user, the platform's home
    // its own (the runner writes its network state there), and so the
    // stored `image`, as the images a user saves are its own.
    void prepareHomes(const fs::path& root, const fs::path& dataHome, const fs::path& image) const {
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

private:
    std::string name_;
    bool made_ = false;
};

// A build's engine server over the round's homes, for as long as it lives.
class EngineServerRun {
public:
    explicit EngineServerRun(const Build& build) : cli_(build.cli) {
        started_ = run({cli_, "server", "start"}, true).ok();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (started_ && !run({cli_, "server", "status"}, true).ok()) {
            if (std::chrono::steady_clock::now() > deadline) started_ = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~EngineServerRun() { run({cli_, "server", "stop"}, true); }
    EngineServerRun(const EngineServerRun&) = delete;
    EngineServerRun& operator=(const EngineServerRun&) = delete;
    bool started() const { return started_; }

    // The server's peak RSS and CPU time so far added to a step's, as the
    // work of a pull or a push is the server's.
    void addUsage(RunResult& r) const {
        const pid_t pid = serverPid();
        if (pid <= 0) return;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) r.maxRSSKiB = std::max(r.maxRSSKiB, std::atol(line.c_str() + 6));
        }
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
        // utime and stime are the 12th and 13th fields after the name's ")".
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i >= 12) ticks += std::atof(field.c_str());
        }
        r.cpuSeconds += ticks / double(::sysconf(_SC_CLK_TCK));
    }

private:
    // Who listens on the engine's socket, as the kernel reports it.
    static pid_t serverPid() {
        const char* path = std::getenv("TESK_ENGINE_SOCK");
        if (!path) return -1;
        const FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (!fd || std::strlen(path) >= sizeof addr.sun_path) return -1;
        std::strcpy(addr.sun_path, path);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return -1;
        return peer.pid;
    }

    std::string cli_;
    bool started_ = false;
};

// A step of the build's CLI with the build's own server started for it, as
// a user runs it (a root server also lays the homes out for the machine
// user); failed when the server did not start.
RunResult served(const Build& b, const std::vector<std::string>& args) {
    const EngineServerRun server(b);
    std::vector<std::string> argv{b.cli};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, true);
    if (!server.started()) r.error = "the server did not start";
    server.addUsage(r);
    return r;
}

std::string loadAverage() {
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    return load;
}

// `runs` runs of each build, the builds alternating (A B, then B A, ...),
// `before` ahead of every run; the median run of each build, and for the
// other builds the median of the rounds' paired ratios. A failed run is
// kept as the result.
std::vector<RunResult> alternating(const std::vector<Build>& builds, int runs,
                                   const std::function<RunResult(const Build&)>& one,
                                   const std::function<void()>& before = {}) {
    // Every round's run of each build: each build's median run is shown,
    // and the median of the rounds' ratios, so that one lucky or slow run
    // moves neither.
    std::vector<std::vector<RunResult>> all(builds.size());
    std::vector<std::optional<RunResult>> failed(builds.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < builds.size(); ++k) {
            const size_t b = i % 2 == 0 ? k : builds.size() - 1 - k;
            if (failed[b]) continue;
            if (before) before();
            RunResult r = one(builds[b]);
            if (!r.ok()) failed[b] = r;
            all[b].push_back(r);
        }
    }
    auto medianRun = [](std::vector<RunResult> rs) {
        if (rs.empty()) return RunResult{};
        std::sort(rs.begin(), rs.end(), [](const RunResult& a, const RunResult& b) { return a.seconds < b.seconds; });
        return rs[rs.size() / 2];
    };
    std::vector<RunResult> out;
    for (size_t b = 0; b < builds.size(); ++b) {
        out.push_back(failed[b] ? *failed[b] : medianRun(all[b]));
        if (b == 0 || failed[0] || failed[b]) continue;
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(all[0].size(), all[b].size()); ++i) {
            if (all[b][i].seconds > 0) ratios.push_back(all[0][i].seconds / all[b][i].seconds);
        }
        std::sort(ratios.begin(), ratios.end());
        if (!ratios.empty()) out[b].pairedRatio = ratios[ratios.size() / 2];
    }
    return out;
}

// This build's time over another's: the median of the rounds' ratios when
// the step alternated.
std::string pairedText(const RunResult& ours, const RunResult& other) {
    if (other.pairedRatio <= 0 || !ours.ok() || !other.ok()) return ratioText(ours, other);
    char text[48];
    std::snprintf(text, sizeof text, "%5.2fx (median of the rounds' ratios)", other.pairedRatio);
    return text;
}

void printRun(const char* what, const std::string& who, const RunResult& r) {
    if (!r.ok()) {
        std::printf("  %-8s %-12s %s", what, who.c_str(), timeText(r).c_str());
        return;
    }
    std::printf("  %-8s %-12s %s (cpu %6.2f s) %7.1f MiB peak RSS", what, who.c_str(), timeText(r).c_str(),
                r.cpuSeconds, r.maxRSSKiB / 1024.0);
}

// MARK: Floors

// What this machine cannot do faster, for the benchmark's own disk and
// chunk, measured in the same run as the transfers (the best of two tries
// each; zero when not measured): the disk's data bytes written with direct
// I/O into a new file and synced; the disk's data read back by 8 parallel
// readers after its cache is dropped; every disk chunk fetched once over
// four connections, and the largest one fetched and uploaded alone on one
// connection, all with the registry of the transfers and nothing done to
// the bytes.
struct Floors {
    double write = 0, coldRead = 0;
    // The disk's data written direct in its own layout (its data ranges, in
    // pieces of at most 4 MiB that do not cross a multiple of 4 MiB, as the
    // extraction's buffers hold them), then synced; alone, and with a flush
    // of the file kept going behind the writes.
    double layoutWrite = 0, layoutWriteFlushed = 0;
    size_t layoutPieces = 0;
    double fetchAll = 0, getLargest = 0, uploadLargest = 0;
    int64_t largestBytes = 0;

    // Each transfer's floor: the slowest of what it has to do at least.
    double pull() const { return std::max({write, fetchAll, getLargest}); }
    double push() const { return std::max(coldRead, uploadLargest); }
    double exportFloor() const { return coldRead; }
    double importFloor() const { return layoutWrite > 0 ? std::min(layoutWrite, layoutWriteFlushed) : write; }
};

double fetchEveryBlob(const std::string& url, const std::vector<std::string>& digests) {
    auto start = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::vector<std::thread> connections;
    for (int c = 0; c < 4; ++c) {
        connections.emplace_back([&] {
            URLSession session;
            for (size_t i; (i = next++) < digests.size();) {
                HTTPRequest request(url + "/v2/bench/img/blobs/" + digests[i], "GET");
                HTTPStreamDelegate delegate;
                delegate.didReceiveData = [](const uint8_t*, size_t) {};
                session.perform(request, delegate);
            }
        });
    }
    for (auto& c : connections) c.join();
    return secondsSince(start);
}

// A buffer for direct writes, mapped and asked for huge pages as the
// writers' own are: direct I/O pins it in far fewer pieces, which a floor
// must not be denied. Not zeros: a virtual disk may store those without
// writing them.
std::shared_ptr<uint8_t> directNoise(size_t size) {
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    ::madvise(memory, size, MADV_HUGEPAGE);
    std::shared_ptr<uint8_t> buffer(static_cast<uint8_t*>(memory), [size](uint8_t* p) { ::munmap(p, size); });
    uint64_t state = 0x2545F4914F6CDD1Dull;
    for (size_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(buffer.get() + i, &state, 8);
    }
    return buffer;
}

double writeDirect(const fs::path& path, uint64_t bytes) {
    constexpr size_t piece = 4 * MiB;
    const auto buffer = directNoise(piece);
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + " for direct writes");
    for (uint64_t at = 0; at < bytes; at += piece) {
        if (::pwrite(fd, buffer.get(), piece, static_cast<off_t>(at)) != static_cast<ssize_t>(piece)) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    ::fsync(fd);
    ::close(fd);
    double seconds = secondsSince(start);
    fs::remove(path);
    return seconds;
}

// The data ranges of a file, as offset and length.
std::vector<std::pair<off_t, off_t>> dataRanges(int fd) {
    std::vector<std::pair<off_t, off_t>> ranges;
    for (off_t at = 0;;) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) break;
        ranges.emplace_back(data, hole - data);
        at = hole;
    }
    return ranges;
}

// The data of `disk` written into a new file at `path` at the same places,
// with direct I/O, in pieces of at most 4 MiB that never cross a multiple of
// 4 MiB, the file then given the disk's length and synced; with `flushBehind`
// a thread flushes the file over and over while it is written, as the
// extraction does. The pieces written go to `pieces`.
double writeDirectInLayout(const fs::path& disk, const fs::path& path, bool flushBehind, size_t& pieces) {
    constexpr size_t piece = 4 * MiB;
    int in = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + disk.string());
    const auto ranges = dataRanges(in);
    const off_t length = ::lseek(in, 0, SEEK_END);
    ::close(in);
    const auto buffer = directNoise(piece);
    pieces = 0;
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + " for direct writes");
    std::atomic<bool> writing{true};
    std::thread flusher;
    if (flushBehind) {
        flusher = std::thread([&] {
            while (writing) {
                ::fdatasync(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    bool failed = false;
    for (const auto& [data, size] : ranges) {
        for (off_t at = data; at < data + size && !failed;) {
            const off_t next = std::min<off_t>(data + size, (at / off_t(piece) + 1) * off_t(piece));
            // Only whole blocks go direct; the disks made here have no others.
            const size_t n = size_t(next - at) / 4096 * 4096;
            if (n > 0 && ::pwrite(fd, buffer.get(), n, at) != ssize_t(n)) failed = true;
            ++pieces;
            at = next;
        }
    }
    writing = false;
    if (flusher.joinable()) flusher.join();
    if (failed || ::ftruncate(fd, length) != 0 || ::fsync(fd) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path.string());
    }
    ::close(fd);
    double seconds = secondsSince(start);
    fs::remove(path);
    return seconds;
}

// The file's data (its holes skipped) in pieces of 8 MiB, read by 8 threads
// after its pages are written back and dropped from the cache, as a
// transfer that starts from a cold disk reads it.
double readColdInParallel(const fs::path& path) {
    constexpr size_t piece = 8 * MiB;
    constexpr int readers = 8;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    std::vector<std::pair<off_t, size_t>> pieces;
    for (const auto& [data, size] : dataRanges(fd)) {
        for (off_t p = data; p < data + size; p += off_t(piece)) {
            pieces.emplace_back(p, std::min<size_t>(piece, size_t(data + size - p)));
        }
    }
    ::fdatasync(fd);
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot drop the cache of " + path.string());
    }
    auto start = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            std::vector<uint8_t> buffer(piece);
            for (size_t i; (i = next++) < pieces.size();) {
                if (::pread(fd, buffer.data(), pieces[i].second, pieces[i].first) != ssize_t(pieces[i].second)) failed = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    double seconds = secondsSince(start);
    ::close(fd);
    if (failed) throw std::runtime_error("cannot read " + path.string());
    return seconds;
}

// One more try at the import's floors, kept where it is lower.
void measureLayoutFloor(Floors& floors, const fs::path& disk, const fs::path& scratch) {
    floors.layoutWrite = std::min(floors.layoutWrite, writeDirectInLayout(disk, scratch, false, floors.layoutPieces));
    floors.layoutWriteFlushed =
        std::min(floors.layoutWriteFlushed, writeDirectInLayout(disk, scratch, true, floors.layoutPieces));
}

// The floors that need no registry: the disk's own.
void measureDiskFloors(Floors& floors, const fs::path& disk, const fs::path& scratch, uint64_t dataBytes) {
    floors.write = floors.coldRead = floors.layoutWrite = floors.layoutWriteFlushed = 1e9;
    for (int i = 0; i < 2; ++i) {
        floors.write = std::min(floors.write, writeDirect(scratch, dataBytes));
        measureLayoutFloor(floors, disk, scratch);
        floors.coldRead = std::min(floors.coldRead, readColdInParallel(disk));
    }
}

// The floors of the registry that holds the pushed image: the chunks listed
// in its manifest, the largest of them alone, down and up.
void measureRegistryFloors(Floors& floors, const std::string& url, const fs::path& scratch) {
    Registry client(url, URLSession::shared(), "v2", {});
    client.authenticate(std::nullopt, true);
    std::vector<std::string> digests;
    OCI::Descriptor largest;
    for (const auto& layer : client.pullManifest("bench/img", "v1").first.layers) {
        // The disk's chunks, or the archive's layers (--archived).
        if (layer.mediaType != OCI::MediaType::diskLayer && layer.mediaType != OCI::MediaType::imageArchiveLayer) {
            continue;
        }
        digests.push_back(layer.digest);
        if (layer.size > largest.size) largest = layer;
    }
    if (digests.empty()) throw std::runtime_error("the pushed image lists no disk chunk");
    floors.largestBytes = largest.size;
    // The chunk's bytes in a file of their own, for the upload (untimed).
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        HTTPRequest request(url + "/v2/bench/img/blobs/" + largest.digest, "GET");
        HTTPStreamDelegate delegate;
        delegate.didReceiveData = [&](const uint8_t* data, size_t n) { out.write(reinterpret_cast<const char*>(data), std::streamsize(n)); };
        URLSession().perform(request, delegate);
        if (!out.flush()) throw std::runtime_error("cannot write " + scratch.string());
    }
    floors.fetchAll = floors.getLargest = floors.uploadLargest = 1e9;
    for (int i = 0; i < 2; ++i) {
        floors.fetchAll = std::min(floors.fetchAll, fetchEveryBlob(url, digests));
        {
            HTTPRequest request(url + "/v2/bench/img/blobs/" + largest.digest, "GET");
            HTTPStreamDelegate delegate;
            delegate.didReceiveData = [](const uint8_t*, size_t) {};
            auto start = std::chrono::steady_clock::now();
            URLSession().perform(request, delegate);
            floors.getLargest = std::min(floors.getLargest, secondsSince(start));
        }
        {
            // A repository of its own each time: one that holds the chunk
            // already would skip the upload.
            Registry uploader(url, URLSession::shared(), "v2", {});
            uploader.authenticate(std::nullopt, true);
            auto start = std::chrono::steady_clock::now();
            const FileDescriptor scratchFile(::open(scratch.c_str(), O_RDONLY | O_CLOEXEC));
            uploader.pushBlob(BlobUploadSource{scratchFile.get(), scratch}, "bench/floor-" + std::to_string(i),
                              largest.digest, nullptr);
            floors.uploadLargest = std::min(floors.uploadLargest, secondsSince(start));
        }
    }
    fs::remove(scratch);
}

void printDiskFloors(const Floors& f, uint64_t dataBytes) {
    std::printf("  floor  %.0f MiB of data written direct and synced %.2f s; read cold by 8 readers %.2f s\n",
                dataBytes / double(MiB), f.write, f.coldRead);
    std::printf("  floor  the same in the disk's layout (%zu pieces) written direct and synced %.2f s, with a flush "
                "behind the writes %.2f s: import %.2f s\n",
                f.layoutPieces, f.layoutWrite, f.layoutWriteFlushed, f.importFloor());
}

void printRegistryFloors(const Floors& f) {
    std::printf("  floor  largest chunk (%.0f MiB): one GET %.2f s, one upload %.2f s; every chunk over 4 "
                "connections %.2f s\n",
                f.largestBytes / double(MiB), f.getLargest, f.uploadLargest, f.fetchAll);
    std::printf("  floor  push %.2f s (cold read, upload), pull %.2f s (write, GETs), export %.2f s (cold read), "
                "import %.2f s (write)\n",
                f.push(), f.pull(), f.exportFloor(), f.importFloor());
}

// A transfer's distance to its floor, beside its ratio to the other builds.
void printToFloor(const RunResult& r, double floor) {
    if (floor > 0 && r.ok()) std::printf("   floor %6.2f s: %.2fx", floor, r.seconds / floor);
}

// This build's figure beside the tool's, and beside each other build's.
void reportBeside(const char* what, const std::vector<Build>& builds, const std::vector<RunResult>& ours,
                  const char* toolsName, const std::optional<RunResult>& tools, double goal, double floor) {
    for (size_t b = 0; b < builds.size(); ++b) {
        printRun(what, builds[b].name, ours[b]);
        printToFloor(ours[b], floor);
        if (b == 0 && tools) {
            std::printf("   %s %s", toolsName, timeText(*tools).c_str());
            if (tools->ok()) std::printf(" (cpu %6.2f s)", tools->cpuSeconds);
            std::printf("   ratio %s (goal %.2fx)", ratioText(ours[0], *tools).c_str(), goal);
        }
        if (b > 0) std::printf("   this build / that one: %s", pairedText(ours[0], ours[b]).c_str());
        std::printf("\n");
    }
}

// Export and import with each build's CLI beside tar and lz4 on the same
// bundle, and the single-threaded archive calls for the bytes and the
// stage times.
void archiveRound(const fs::path& round, const fs::path& bundle, const std::vector<Build>& builds,
                  Floors floors, int runs) {
    // `bundle` lies directly in the image store of `round`.
    fs::path exported = round / "export";
    std::error_code ec;
    std::printf("  best of %d runs each, builds alternating\n", runs);
    auto exports = alternating(builds, runs, [&](const Build& b) {
        fs::remove_all(exported, ec);
        return served(b, {"image", "export", bundle.filename().string(), exported.string()});
    });
    // The archive compared and imported below is this build's.
    if (builds.size() > 1) {
        fs::remove_all(exported, ec);
        served(builds[0], {"image", "export", bundle.filename().string(), exported.string()});
    }
    fs::path singleArchive = round / "single.aar";
    run({self(), "child-pack", bundle.string(), singleArchive.string(), "1"});
    bool identical = sameBytes(exported / "image.aar", singleArchive);
    std::printf("  archive %.0f MiB, %s the single-threaded writer's\n",
                double(fs::file_size(exported / "image.aar", ec)) / double(MiB),
                identical ? "byte-identical to" : "DIFFERS from");
    fs::remove(singleArchive, ec);

    fs::path tarball = round / "bundle.tar.lz4";
    RunResult tarPack = bestOf({"/bin/sh", "-c",
                                "tar -cSf - -C " + shellQuoted(bundle) +
                                    " config.json disk-aux.img disk.img metadata.json | lz4 -1 -q -f - " +
                                    shellQuoted(tarball)});
    std::printf("  tar.lz4 %.0f MiB\n", double(fs::file_size(tarball, ec)) / double(MiB));

    fs::path imported = round / "data/tesk/image/bench-import";
    auto imports = alternating(
        builds, runs,
        [&](const Build& b) { return served(b, {"image", "import", exported.string(), "bench-import"}); },
        [&] { fs::remove_all(imported, ec); });
    // The import's floor again, at the load the imports had.
    measureLayoutFloor(floors, bundle / "disk.img", round / "floor.img");
    std::printf("  floor  after the imports, best of all tries: in the disk's layout %.2f s, with a flush behind "
                "%.2f s (load average %s)\n",
                floors.layoutWrite, floors.layoutWriteFlushed, loadAverage().c_str());
    std::printf("  imported disk %s, %.0f MiB allocated\n",
                sameBytes(bundle / "disk.img", imported / "disk.img") ? "byte-identical" : "DIFFERS",
                fs::exists(imported / "disk.img", ec) ? getAllocatedSize(imported / "disk.img") / double(MiB) : 0.0);
    fs::remove_all(imported, ec);
    run({self(), "child-unpack", (exported / "image.aar").string(), (round / "single-unpack").string(), "1"});
    fs::remove_all(round / "single-unpack", ec);

    fs::path untarred = round / "untarred";
    fs::create_directories(untarred);
    std::error_code ec2;
    RunResult untar = bestOf({"/bin/sh", "-c", "lz4 -dc -q " + shellQuoted(tarball) + " | tar -xSf - -C " + shellQuoted(untarred)},
                             [&] {
                                 fs::remove_all(untarred, ec2);
                                 fs::create_directories(untarred, ec2);
                             });
    reportBeside("export", builds, exports, "tar -cS | lz4", tarPack, 0.30, floors.exportFloor());
    reportBeside("import", builds, imports, "lz4 -d | tar", untar, 0.25, floors.importFloor());
    fs::remove_all(untarred, ec);
    fs::remove_all(exported, ec);
    fs::remove(tarball, ec);
}

// A registry transfer of each build: its ratio to its floor beside its
// ratio to the other builds, then skopeo's figure.
void report(const char* what, const std::vector<Build>& builds, const std::vector<RunResult>& ours,
            const std::optional<RunResult>& skopeo, double goal, double floor) {
    for (size_t b = 0; b < builds.size(); ++b) {
        printRun(what, builds[b].name, ours[b]);
        printToFloor(ours[b], floor);
        if (b > 0) std::printf("   this build / that one: %s", pairedText(ours[0], ours[b]).c_str());
        std::printf("\n");
        if (skopeo) {
            std::printf("           %-12s skopeo %s   ratio %s (goal %.2fx)\n", "", timeText(*skopeo).c_str(),
                        ratioText(ours[b], *skopeo).c_str(), goal);
        }
    }
}

// MARK: Conditions

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// As many spinning processes as hardware threads, for as long as it lives.
class BusyProcessors {
public:
    BusyProcessors() {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
            char* args[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                            const_cast<char*>("while :; do :; done"), nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) == 0) pids_.push_back(pid);
        }
    }
    ~BusyProcessors() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) {
            int status;
            ::waitpid(pid, &status, 0);
        }
    }

private:
    std::vector<pid_t> pids_;
};

// Everything on the device, then no file of anyone cached.
void dropCaches() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

enum class Condition { afterSync, afterWrites, busy };
const char* conditionName(Condition c) {
    switch (c) {
        case Condition::afterSync: return "after a sync";
        case Condition::afterWrites: return "after skopeo's and an archive's writes";
        case Condition::busy: return "with every processor busy";
    }
    return "";
}

// The steps timed per build, condition and round; each is a median.
struct StepTimes {
    std::vector<RunResult> pull, runAfterPull, exportAfterPull, coldExport, coldPush, import;
};

// The median of the runs of a step as its time, or the first failed run:
// a failed run has no time to take a median of.
RunResult medianRun(const std::vector<RunResult>& runs) {
    std::vector<double> seconds;
    for (const auto& r : runs) {
        if (!r.ok()) return r;
        seconds.push_back(r.seconds);
    }
    RunResult out;
    if (seconds.empty()) {
        out.error = "not run";
        return out;
    }
    out.status = 0;
    out.seconds = median(seconds);
    return out;
}

// The machine's state as `vm list` shows it ("" when it is not listed).
std::string machineState(const Build& b, const std::string& name) {
    const fs::path out = fs::temp_directory_path() / ("tesk-bench-list-" + std::to_string(::getpid()));
    RunResult r = run({"/bin/sh", "-c", shellQuoted(b.cli) + " vm list -o json " + name + " > " + shellQuoted(out)}, true);
    std::string text;
    if (r.ok()) {
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ec;
    fs::remove(out, ec);
    const auto at = text.find("\"state\"");
    if (at == std::string::npos) return "";
    const auto open = text.find('"', text.find(':', at) + 1), close = text.find('"', open + 1);
    return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

// `vm run <name> --image <reference> -d` until the machine is running, as
// its list shows it; failed when the command failed or the machine never
// ran. The machine is stopped and deleted after.
RunResult runMachine(const Build& b, const std::string& reference, const std::string& name) {
    RunResult r = run({b.cli, "vm", "run", name, "--image", reference, "-d"}, true);
    const auto begun = std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                              std::chrono::duration<double>(r.seconds));
    const auto deadline = begun + std::chrono::seconds(120);
    bool running = false;
    while (r.ok() && !(running = machineState(b, name) == "running") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    if (r.ok() && !running) r.error = "not running after 120 s";
    run({b.cli, "vm", "stop", name}, true);
    for (int i = 0; i < 300 && machineState(b, name) == "running"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run({b.cli, "vm", "delete", name}, true);
    return r;
}

// Pull, a machine run from it right after (`vm run --image` through the
// build's own server until the machine is running), another pull and an
// export right after it, export and push from a cold cache, and import, of
// each build, alternating, in each condition, with skopeo's copy
// of the same image in the same condition; medians of the rounds. Every
// step is the build's own CLI against the build's own server, started for
// the build's steps, as a user runs them. Every pulled disk is checked
// byte-identical to the pushed one and as sparse.
void conditionRounds(const fs::path& round, const fs::path& bundle, const LoopbackRegistry& registry,
                     const std::vector<Build>& builds, int rounds, bool haveSkopeo) {
    const std::string reference = registry.hostPort() + "/bench/img:v1";
    const fs::path pulledRepo = round / "data/tesk/image" / registry.hostPort() / "bench/img";
    const uint64_t bundleAllocated = getAllocatedSize(bundle / "disk.img");
    const uint64_t bundleLength = fs::file_size(bundle / "disk.img");
    std::error_code ec;
    auto removePulled = [&] {
        fs::remove_all(round / "data/tesk/image" / registry.hostPort(), ec);
        fs::remove_all(round / "data/tesk/tmp" / registry.hostPort(), ec);
    };
    auto pulledContent = [&] {
        fs::path pulled;
        for (const auto& entry : fs::directory_iterator(pulledRepo, ec)) {
            if (!fs::is_symlink(entry.symlink_status())) pulled = entry.path();
        }
        return pulled;
    };
    fs::path skopeoDir = round / "skopeo-dir", otherArchive = round / "other-writes.tar";
    // Other work's dirty pages: skopeo's copy of the image and an archive
    // of the bundle's disk, neither synced.
    auto otherWrites = [&] {
        fs::remove_all(skopeoDir, ec);
        fs::remove(otherArchive, ec);
        if (haveSkopeo) {
            run({"/usr/bin/skopeo", "copy", "--quiet", "--src-tls-verify=false", "docker://" + reference,
                 "dir:" + skopeoDir.string()}, true);
        }
        run({"/bin/tar", "-cSf", otherArchive.string(), "-C", bundle.string(), "disk.img"}, true);
    };
    auto prepare = [&](Condition c, bool cold) {
        if (cold) dropCaches(); else ::sync();
        if (c == Condition::afterWrites) otherWrites();
    };

    const Condition conditions[] = {Condition::afterSync, Condition::afterWrites, Condition::busy};
    std::vector<std::vector<StepTimes>> times(3, std::vector<StepTimes>(builds.size()));
    std::vector<std::vector<RunResult>> skopeoTimes(3);
    std::vector<bool> checked(builds.size(), false);
    std::vector<std::string> failures;
    ::setenv("TESK_ENGINE_SOCK", (round / "engine.sock").c_str(), 1);
    auto timed = [&](const Build& b, const char* step, const std::vector<std::string>& argv, std::vector<RunResult>& into) {
        RunResult r = run(argv, true);
        into.push_back(r);
        // Each figure as it comes, so that a run cut short still tells.
        std::printf("    %-22s %-18s %s\n", b.name.c_str(), step, timeText(r, 7).c_str());
        if (!r.ok()) failures.push_back(b.name + " " + step + " " + r.failure());
    };
    int registries = 0;
    for (int i = 0; i < rounds; ++i) {
        std::printf("  round %d of %d (load average %s)\n", i + 1, rounds, loadAverage().c_str());
        for (size_t ci = 0; ci < 3; ++ci) {
            const Condition c = conditions[ci];
            std::printf("   %s\n", conditionName(c));
            std::optional<BusyProcessors> busy;
            if (c == Condition::busy) busy.emplace();
            if (haveSkopeo) {
                fs::remove_all(skopeoDir, ec);
                prepare(c == Condition::afterWrites ? Condition::afterSync : c, false);
                if (c == Condition::afterWrites) run({"/bin/tar", "-cSf", otherArchive.string(), "-C", bundle.string(), "disk.img"}, true);
                RunResult r = run({"/usr/bin/skopeo", "copy", "--quiet", "--src-tls-verify=false", "docker://" + reference,
                                   "dir:" + skopeoDir.string()}, true);
                skopeoTimes[ci].push_back(r);
                std::printf("    %-22s %-18s %s\n", "skopeo", "pull", timeText(r, 7).c_str());
                if (!r.ok()) failures.push_back("skopeo pull " + r.failure());
            }
            for (size_t k = 0; k < builds.size(); ++k) {
                const size_t bi = (i + ci) % 2 == 0 ? k : builds.size() - 1 - k;
                const Build& b = builds[bi];
                StepTimes& t = times[ci][bi];
                const fs::path exported = round / "export", imported = round / "data/tesk/image/bench-imported";
                removePulled();
                fs::remove_all(exported, ec);
                // The server is up before the pull, as a user's is; a step
                // that it fails fails on its own and shows so.
                EngineServerRun server(b);
                if (!server.started()) failures.push_back(b.name + " server did not start");
                prepare(c, false);
                timed(b, "pull", {b.cli, "image", "pull", "--insecure", reference}, t.pull);
                {
                    RunResult r = runMachine(b, reference, "bench-vm");
                    t.runAfterPull.push_back(r);
                    std::printf("    %-22s %-18s %s\n", b.name.c_str(), "vm run after pull", timeText(r, 7).c_str());
                    if (!r.ok()) failures.push_back(b.name + " vm run after pull " + r.failure());
                }
                removePulled();
                prepare(c, false);
                timed(b, "pull", {b.cli, "image", "pull", "--insecure", reference}, t.pull);
                const fs::path pulled = pulledContent();
                if (!checked[bi]) {
                    checked[bi] = true;
                    const bool identical = !pulled.empty() && sameBytes(bundle / "disk.img", pulled / "disk.img");
                    const uint64_t allocated = pulled.empty() ? 0 : getAllocatedSize(pulled / "disk.img");
                    const uint64_t length = pulled.empty() ? 0 : fs::file_size(pulled / "disk.img", ec);
                    std::printf("  %s: pulled disk %s, %s (%.0f MiB allocated of %.0f MiB, the pushed one %.0f MiB)\n",
                                b.name.c_str(), identical ? "byte-identical" : "DIFFERS",
                                // A chunk's edges may cost a block or two more than the source's.
                                allocated <= bundleAllocated + MiB && length == bundleLength ? "sparse" : "NOT SPARSE",
                                allocated / double(MiB), length / double(MiB), bundleAllocated / double(MiB));
                    if (!identical) failures.push_back(b.name + " pulled disk differs from the pushed one");
                }
                timed(b, "export after pull", {b.cli, "image", "export", reference, exported.string()}, t.exportAfterPull);

                fs::remove_all(exported, ec);
                prepare(c, true);
                timed(b, "cold export", {b.cli, "image", "export", reference, exported.string()}, t.coldExport);

                {
                    fs::path dir = round / ("registry-push-" + std::to_string(registries++));
                    {
                        LoopbackRegistry empty(dir);
                        prepare(c, true);
                        timed(b, "cold push",
                              {b.cli, "image", "push", "--insecure", reference, empty.hostPort() + "/bench/img:v1"},
                              t.coldPush);
                    }
                    fs::remove_all(dir, ec);
                }

                fs::remove_all(imported, ec);
                prepare(c, false);
                timed(b, "import", {b.cli, "image", "import", exported.string(), "bench-imported"}, t.import);
                fs::remove_all(imported, ec);
                fs::remove_all(exported, ec);
            }
            fs::remove_all(skopeoDir, ec);
            fs::remove(otherArchive, ec);
        }
    }
    removePulled();

    std::printf("\n  medians of %d rounds, builds alternating (load average now %s)\n", rounds, loadAverage().c_str());
    for (const auto& failure : failures) std::printf("  FAILED: %s\n", failure.c_str());
    if (!failures.empty()) stepFailed = true;
    for (size_t ci = 0; ci < 3; ++ci) {
        const RunResult skopeo = medianRun(skopeoTimes[ci]);
        std::printf("  %s%s\n", conditionName(conditions[ci]), haveSkopeo ? ("; skopeo's pull " + timeText(skopeo, 0)).c_str() : "");
        std::printf("    %-22s %16s %16s %16s %16s %16s %16s %12s\n", "build", "pull", "vm run", "export", "cold exp.",
                    "cold push", "import", haveSkopeo ? "pull/skopeo" : "");
        auto medians = [&](const StepTimes& t) {
            return std::vector<RunResult>{medianRun(t.pull),       medianRun(t.runAfterPull), medianRun(t.exportAfterPull),
                                          medianRun(t.coldExport), medianRun(t.coldPush),     medianRun(t.import)};
        };
        const auto ours = medians(times[ci][0]);
        for (size_t b = 0; b < builds.size(); ++b) {
            const auto these = medians(times[ci][b]);
            std::printf("    %-22s", builds[b].name.c_str());
            for (const auto& m : these) std::printf(" %16s", timeText(m, 8).c_str());
            if (haveSkopeo) std::printf(" %12s", ratioText(these[0], skopeo, 11).c_str());
            std::printf("\n");
            if (b == 0) continue;
            std::printf("    %-22s", ("this / " + builds[b].name).c_str());
            for (size_t s = 0; s < these.size(); ++s) std::printf(" %16s", ratioText(ours[s], these[s], 15).c_str());
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "child-push") {
            return childPush(argv[2], argv[3],
                             std::string(argv[4]) == "archived" ? OCI::DiskFormat::archived : OCI::DiskFormat::compressed);
        }
        if (argc == 6 && std::string(argv[1]) == "child-stages") return childStages(argv[2], argv[3], argv[4], argv[5]);
        if (argc == 4 && std::string(argv[1]) == "make-bundle") {
            makeBundle(argv[2], std::stoull(argv[3]) << 30);
            return 0;
        }
        if (argc == 5 && std::string(argv[1]) == "make-bundle" && std::string(argv[2]) == "--fragmented") {
            makeBundle(argv[3], std::stoull(argv[4]) << 30, true);
            return 0;
        }
        if ((argc == 4 || argc == 5) && std::string(argv[1]) == "layout-floor") {
            const bool flushBehind = argc == 5 && std::string(argv[4]) == "--flush-behind";
            size_t pieces = 0;
            const double seconds = writeDirectInLayout(argv[2], argv[3], flushBehind, pieces);
            std::printf("%zu pieces written direct%s and synced: %.2f s\n", pieces, flushBehind ? ", flushed behind," : "",
                        seconds);
            return 0;
        }
        if (argc == 5 && std::string(argv[1]) == "child-pack") return childPack(argv[2], argv[3], std::stoi(argv[4]));
        if (argc == 5 && std::string(argv[1]) == "child-unpack") return childUnpack(argv[2], argv[3], std::stoi(argv[4]));

        std::vector<uint64_t> sizes;
        bool archiveOnly = false, registryOnly = false, conditions = false, fragmented = false;
        int rounds = 2;
        std::vector<Build> builds = {{"this build", TESK_CLI_PATH}};
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--archive-only") {
                archiveOnly = true;
            } else if (arg == "--registry-only") {
                registryOnly = true;
            } else if (arg == "--conditions") {
                conditions = true;
            } else if (arg == "--fragmented") {
                fragmented = true;
            } else if (arg == "--archived") {
                fixtureFormat = OCI::DiskFormat::archived;
            } else if (arg == "--other-build" && i + 1 < argc) {
                Build other = otherBuild(fs::absolute(argv[++i]));
                if (!fs::exists(other.cli)) {
                    std::fprintf(stderr, "no %s: build the other tree first\n", other.cli.c_str());
                    return 2;
                }
                builds.push_back(other);
            } else if (arg == "--rounds" && i + 1 < argc) {
                rounds = std::max(1, std::stoi(argv[++i]));
            } else {
                sizes.push_back(std::stoull(arg));
            }
        }
        if (sizes.empty()) sizes = {2, 4};
        bool haveSkopeo = fs::exists("/usr/bin/skopeo");
        if (!haveSkopeo && !archiveOnly) std::printf("skopeo is not installed: running without the comparison\n");

        std::printf("%u hardware threads\n", std::thread::hardware_concurrency());
        for (const auto& b : builds) std::printf("%-12s %s\n", b.name.c_str(), b.cli.c_str());

        fs::path work = fs::temp_directory_path() / ("tesk-image-benchmark-" + std::to_string(::getpid()));
        fs::create_directories(work);
        // Root's steps run with a machine user, as root's set-up runs them.
        const MachineUser user;
        if (!user.ok()) throw std::runtime_error("cannot make a machine user");
        for (uint64_t gib : sizes) {
            fs::path round = work / (std::to_string(gib) + "G");
            fs::remove_all(round);
            fs::create_directories(round);
            ::setenv("XDG_DATA_HOME", (round / "data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (round / "state").c_str(), 1);
            ::setenv("TESK_ENGINE_SOCK", (round / "engine.sock").c_str(), 1);

            // In the image store, so that the CLI can export it by name.
            fs::path bundle = round / "data/tesk/image/bench-bundle";
            makeBundle(bundle, gib << 30, fragmented);
            const uint64_t dataBytes = getAllocatedSize(bundle / "disk.img");
            std::printf("%llu GiB disk%s: %.0f MiB allocated (load average %s)\n", static_cast<unsigned long long>(gib),
                        fragmented ? " in pieces of 1 MiB" : "", dataBytes / double(MiB), loadAverage().c_str());

            user.prepareHomes(round, round / "data", bundle);
            if (conditions) {
                LoopbackRegistry registry(round / "registry");
                pushFixture(registry, bundle);
                conditionRounds(round, bundle, registry, builds, rounds, haveSkopeo);
                fs::remove_all(round);
                continue;
            }
            Floors floors;
            measureDiskFloors(floors, bundle / "disk.img", round / "floor.img", dataBytes);
            printDiskFloors(floors, dataBytes);
            if (!registryOnly) archiveRound(round, bundle, builds, floors, std::max(kArchiveRuns, rounds));
            if (archiveOnly) {
                fs::remove_all(round);
                continue;
            }

            // Each push into an empty registry of its own: a second push of
            // the same image into one registry would find its chunks there.
            int pushes = 0;
            auto pushRuns = alternating(builds, rounds, [&](const Build& b) {
                fs::path dir = round / ("registry-push-" + std::to_string(pushes++));
                RunResult r;
                {
                    LoopbackRegistry empty(dir);
                    r = served(b, {"image", "push", "--insecure", bundle.filename().string(),
                                   empty.hostPort() + "/bench/img:v1"});
                }
                std::error_code ec;
                fs::remove_all(dir, ec);
                return r;
            });

            LoopbackRegistry registry(round / "registry");
            pushFixture(registry, bundle);
            {
                LoopbackRegistry stageRegistry(round / "registry-stages");
                const RunResult stages = run({self(), "child-stages", registry.url(), (bundle / "disk.img").string(),
                                              (round / "stages").string(), stageRegistry.url()});
                if (!stages.ok()) std::printf("  stages %s\n", timeText(stages).c_str());
            }

            const fs::path pulledRepo = round / "data/tesk/image" / registry.hostPort() / "bench/img";
            auto removePulled = [&] {
                std::error_code ec;
                fs::remove_all(round / "data/tesk/image" / registry.hostPort(), ec);
                fs::remove_all(round / "data/tesk/tmp" / registry.hostPort(), ec);
            };
            // The pulled content of each build is checked once.
            auto checkPulled = [&](const Build& b) {
                fs::path pulled;
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(pulledRepo, ec)) {
                    if (!fs::is_symlink(entry.symlink_status())) pulled = entry.path();
                }
                bool identical = !pulled.empty() && sameBytes(bundle / "disk.img", pulled / "disk.img");
                std::printf("  %s: pulled disk %s, %.0f MiB allocated, %llu bytes long\n", b.name.c_str(),
                            identical ? "byte-identical" : "DIFFERS",
                            pulled.empty() ? 0.0 : getAllocatedSize(pulled / "disk.img") / double(MiB),
                            static_cast<unsigned long long>(pulled.empty() ? 0 : fs::file_size(pulled / "disk.img", ec)));
                if (!identical) stepFailed = true;
            };
            for (const auto& b : builds) {
                removePulled();
                const RunResult pulled = served(b, {"image", "pull", "--insecure", registry.hostPort() + "/bench/img:v1"});
                if (!pulled.ok()) std::printf("  %s: first pull %s\n", b.name.c_str(), timeText(pulled).c_str());
                checkPulled(b);
            }

            // skopeo's copy right before a pull leaves the page cache full
            // of its dirty pages, as any other work on a user's machine does.
            fs::path skopeoDir = round / "skopeo-dir";
            std::optional<RunResult> skopeoPull;
            auto skopeoCopy = [&] {
                std::error_code ec;
                fs::remove_all(skopeoDir, ec);
                RunResult r = run({"/usr/bin/skopeo", "copy", "--quiet", "--src-tls-verify=false",
                                   "docker://" + registry.hostPort() + "/bench/img:v1", "dir:" + skopeoDir.string()},
                                  true);
                if (!skopeoPull || r.status != 0 || r.seconds < skopeoPull->seconds) skopeoPull = r;
            };
            auto pullOnce = [&](const Build& b) {
                return served(b, {"image", "pull", "--insecure", registry.hostPort() + "/bench/img:v1"});
            };
            // Ordinary writes return before the data reaches the disk and
            // direct ones after: the pull and the sync that follows it.
            auto pullAndSync = [&](const Build& b) {
                RunResult r = pullOnce(b);
                const auto begun = std::chrono::steady_clock::now();
                ::sync();
                r.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
                return r;
            };
            std::vector<RunResult> afterWrites, afterSync, untilOnDisk;
            if (haveSkopeo) {
                afterWrites = alternating(builds, rounds, pullOnce, [&] {
                    removePulled();
                    skopeoCopy();
                });
            }
            afterSync = alternating(builds, rounds, pullOnce, [&] {
                removePulled();
                ::sync();
            });
            untilOnDisk = alternating(builds, rounds, pullAndSync, [&] {
                removePulled();
                ::sync();
            });
            removePulled();

            std::optional<RunResult> skopeoPush;
            if (haveSkopeo) {
                if (!fs::exists(skopeoDir)) skopeoCopy();
                LoopbackRegistry empty(round / "registry-empty");
                skopeoPush = run({"/usr/bin/skopeo", "copy", "--quiet", "--dest-tls-verify=false", "dir:" + skopeoDir.string(),
                                  "docker://" + empty.hostPort() + "/bench/img:v1"}, true);
                std::error_code ec;
                fs::remove_all(skopeoDir, ec);
            }

            ::sync();
            measureRegistryFloors(floors, registry.url(), round / "floor-chunk");
            printRegistryFloors(floors);
            std::printf("  load average now %s\n", loadAverage().c_str());
            report("push", builds, pushRuns, skopeoPush, 0.30, floors.push());
            if (haveSkopeo) report("pull", builds, afterWrites, skopeoPull, 0.25, floors.pull());
            std::printf("  (pull after a sync)\n");
            report("pull", builds, afterSync, skopeoPull, 0.25, floors.pull());
            std::printf("  (pull after a sync, and the sync after it)\n");
            report("pull", builds, untilOnDisk, skopeoPull, 0.25, floors.pull());
            fs::remove_all(round);
        }
        fs::remove_all(work);
        if (stepFailed) std::printf("some steps failed: their figures are missing above\n");
        return stepFailed ? 1 : 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
