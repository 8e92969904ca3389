// The machine service's validators, one table, against bundles in the test's
// fresh data home; and the pieces of a runner launch that need no runner.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <system_error>

#include "Support/BundleFiles.hpp"
#include "Support/EngineLayout.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/MachineLimits.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineServer/Core/AsyncProcess.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Core/RunnerSettings.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"

namespace tesk {
namespace {

using server::AsyncProcess;
using server::RunnerSettings;
using server::ServerSettings;
using server::VirtualMachineProvider;

namespace fs = std::filesystem;
using grpc::StatusCode;

// Begins with the quote that closes the name in badName().
const std::string nameRule = "' is not valid; should follow the regex: [A-Za-z0-9][-_A-Za-z0-9]*[A-Za-z0-9].";

// badName("a") gives "The vm name of 'a' is not valid; ...", the full text that expectCase
// compares.
std::string badName(const std::string& name) { return "The vm name of '" + name + nameRule; }

// Writes a bundle with the default files, which is enough for the validators to accept the machine
// as a valid one.
void makeBundle(const std::string& name) {
    test::writeBundle(MachineStore(test::engineLayout()).vmDataDirURL(name));
}

// Holds the runner's kind of lock on config.json, so the machine counts as running.
class RunningLock {
public:
    // Opened for writing because a write lock needs a writable descriptor. The bundle must exist
    // already.
    explicit RunningLock(const std::string& name)
        : fd_(::open((MachineStore(test::engineLayout()).vmDataDirURL(name) / "config.json").c_str(), O_RDWR | O_CLOEXEC)) {
        // Zeroed fields matter: start 0 with length 0 covers the whole file, and an
        // open-file-description lock requires l_pid to be 0.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // This kind of lock belongs to the open file and not to the process. The provider runs in
        // this same process, so a classic process-owned lock would not conflict with its check and
        // the machine would look stopped.
        EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &lock), 0);
    }
    // Closing the only descriptor releases the lock, so the machine counts as running for just as
    // long as this object lives.
    ~RunningLock() { ::close(fd_); }

private:
    int fd_;
};

// A listening socket at the machine's runner socket path.
class ListeningSocket {
public:
    // Binds and listens at once; connections are never accepted, since the validators only need a
    // socket to be there.
    explicit ListeningSocket(const std::string& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // One byte less than the buffer is copied into a zeroed structure, so the path always ends
        // with a zero byte.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        // bind creates the socket file and fails if the path already exists, which is why the
        // destructor has to remove it.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::listen(fd_, 4);
    }
    // Closing a Unix socket leaves its file behind, so the path is unlinked as well.
    ~ListeningSocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_;
};

// One row of a table: a deferred check and the outcome it must have. The text is compared in full
// on a refusal and is not looked at when the check passes.
struct Case {
    std::string label;
    std::function<void()> check;
    StatusCode code;  // OK: passes
    std::string text;
};

// A check that returns must have expected OK; one that throws a GRPCStatus must match both code
// and text, so a row that expects OK fails if it is refused. Other exceptions are not caught and
// end the test.
void expectCase(const Case& c) {
    SCOPED_TRACE(c.label);
    try {
        c.check();
        // Reached only when nothing was thrown.
        EXPECT_EQ(c.code, StatusCode::OK) << "passed";
    } catch (const GRPCStatus& status) {
        EXPECT_EQ(status.code(), c.code);
        EXPECT_EQ(status.message(), c.text);
    }
}

// The validators are called directly on the provider, so no service is started and no socket is
// served at the given path.
class VirtualMachineValidationTest : public ::testing::Test {
protected:
    VirtualMachineProvider provider{test::engineLayout(), "/tmp/engine.sock", ServerSettings{}};
};

// Sets up one machine in each state, turns each row into a deferred call with small builders, and
// runs the whole table at the end. Rows with two faults fix the order in which a validator checks
// them.
TEST_F(VirtualMachineValidationTest, EveryValidatorRefusesWithItsCodeAndTextInOrder) {
    // The four machine states: vm-stopped is a valid bundle without a lock, vm-running has the
    // lock but no runner socket, vm-detached has both, and vm-broken is a directory without bundle
    // files.
    makeBundle("vm-stopped");
    makeBundle("vm-running");
    makeBundle("vm-detached");
    fs::create_directories(MachineStore(test::engineLayout()).vmDataDirURL("vm-broken"));
    test::writeFile(test::engineLayout().dataDirURL / "plain-file", "");
    // The locks and the socket are locals of the test, so they last until the table has run; a
    // temporary would be released before the first check.
    RunningLock running("vm-running");
    RunningLock detached("vm-detached");
    ListeningSocket runnerSocket(MachineStore(test::engineLayout()).getSocketPath("vm-detached"));
    const fs::path imageDir = test::engineLayout().imageDirURL;
    // Not empty: an empty directory at a name is no image and holds no name.
    fs::create_directories(imageDir / "taken");
    std::ofstream(imageDir / "taken" / "disk.img").close();

    // Each builder starts from a request that names a valid stopped machine and lets the row
    // change only what it is about. The row's function is captured by value because the returned
    // check runs long after the builder's call has ended.
    auto edit = [&](std::function<void(VirtualMachineEditRequest&)> fill) {
        return [this, fill] {
            VirtualMachineEditRequest r;
            r.set_vm_name("vm-stopped");
            fill(r);
            provider.validateEdit(r);
        };
    };
    // The option checks need no machine and are static, so this builder uses no provider.
    auto create = [](std::function<void(VirtualMachineOptions&)> fill) {
        return [fill] {
            VirtualMachineOptions o;
            fill(o);
            VirtualMachineProvider::validateCreateVMOptions(o);
        };
    };
    auto start = [&](std::function<void(VirtualMachineStartRequest&)> fill) {
        return [this, fill] {
            VirtualMachineStartRequest r;
            r.set_name("vm-stopped");
            fill(r);
            provider.validateStart(r);
        };
    };
    // Source first and destination second, although the destination's name is the first to be
    // checked.
    auto clone = [&](std::string source, std::string destination) {
        return [this, source, destination] {
            VirtualMachineCloneRequest r;
            r.set_source_name(source);
            r.set_destination_name(destination);
            provider.validateClone(r);
        };
    };
    // Gives the validator both the image name and the path it would have under the image
    // directory, so a row can combine a bad name with an existing entry.
    auto save = [&](std::string vm, std::string image) {
        return [this, vm, image, imageDir] { provider.validateSave(vm, image, imageDir / image); };
    };
    auto detachedCheck = [&](std::string vm) { return [this, vm] { provider.validateRunningDetached(vm); }; };

    // The limits come from MachineLimits at run time, so texts and boundary rows are built from
    // them instead of fixed numbers.
    const std::string cpuText =
        "CPU core count must be between " + std::to_string(MachineLimits::minCPU()) + " and " +
        std::to_string(MachineLimits::maxCPU());
    const std::string memoryText = "Memory size must be between " + std::to_string(MachineLimits::minMemory()) +
                                   " and " + std::to_string(MachineLimits::maxMemory());
    // The request's fields are 32-bit, hence the casts. The upper memory limit stays 64-bit so
    // that it can be compared with INT32_MAX before it is narrowed.
    const int32_t minCPU = int32_t(MachineLimits::minCPU()), maxCPU = int32_t(MachineLimits::maxCPU());
    const int32_t minMemory = int32_t(MachineLimits::minMemory());
    const int64_t maxMemory = int64_t(MachineLimits::maxMemory());
    // Follows "Invalid image name: <name>" in the message. The pattern allows lower-case letters
    // and digits with single separators between groups, so "Bad_Name" fails on its capitals.
    const std::string pattern = std::string(" does not match regular expression ") + "[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*";

    std::vector<Case> cases;
    // Two characters are the shortest valid name, because the first and the last must each be a
    // letter or digit.
    for (std::string good : {"a-1", "A_b", "00"}) {
        cases.push_back({"name " + good, [good] { VirtualMachineProvider::validateVMName(good); }, StatusCode::OK, ""});
    }
    // These fail on length, on a dash at either end, or on a character outside the set.
    for (std::string bad : {"a", "-ab", "ab-", "a.b", ""}) {
        cases.push_back({"name " + bad, [bad] { VirtualMachineProvider::validateVMName(bad); },
                         StatusCode::INVALID_ARGUMENT, badName(bad)});
    }
    // Boundary rows take the limit and its neighbour. "edit running" gives no option and still
    // reports the running machine, so that check comes before the one for missing options. "edit:
    // options before name" has a bad name and a bad CPU count, and the CPU count is reported. A
    // start does not report a missing machine here. Runner values that begin with a dash are
    // refused because the runner would read them as flags, while "a-b:/c" has its dash inside and
    // passes.
    cases.insert(cases.end(), {
        {"cpu min-1", create([&](auto& o) { o.set_cpu(minCPU - 1); }), StatusCode::INVALID_ARGUMENT, cpuText},
        {"cpu min", create([&](auto& o) { o.set_cpu(minCPU); }), StatusCode::OK, ""},
        {"cpu max", create([&](auto& o) { o.set_cpu(maxCPU); }), StatusCode::OK, ""},
        {"cpu max+1", create([&](auto& o) { o.set_cpu(maxCPU + 1); }), StatusCode::INVALID_ARGUMENT, cpuText},
        {"memory -1", create([](auto& o) { o.set_memory(-1); }), StatusCode::INVALID_ARGUMENT, memoryText},
        {"memory min-1", create([&](auto& o) { o.set_memory(minMemory - 1); }), StatusCode::INVALID_ARGUMENT, memoryText},
        {"memory min", create([&](auto& o) { o.set_memory(minMemory); }), StatusCode::OK, ""},
        {"mac valid", create([](auto& o) { o.set_mac_address("6e:2a:10:0b:c4:ff"); }), StatusCode::OK, ""},
        {"mac bad", create([](auto& o) { o.set_mac_address("6e:2a:10:0b:c4"); }), StatusCode::INVALID_ARGUMENT,
         "Invalid MAC address: 6e:2a:10:0b:c4"},
        {"mac words", create([](auto& o) { o.set_mac_address("zz:zz:zz:zz:zz:zz"); }), StatusCode::INVALID_ARGUMENT,
         "Invalid MAC address: zz:zz:zz:zz:zz:zz"},
        {"base64 empty", create([](auto& o) { o.set_metadata(""); }), StatusCode::OK, ""},
        {"base64 padded", create([](auto& o) { o.set_metadata("YQ=="); }), StatusCode::OK, ""},
        {"base64 unpadded", create([](auto& o) { o.set_metadata("YQ"); }), StatusCode::INVALID_ARGUMENT,
         "Metadata is not a valid base64 encoded string"},
        {"base64 alphabet", create([](auto& o) { o.set_metadata("!!"); }), StatusCode::INVALID_ARGUMENT,
         "Metadata is not a valid base64 encoded string"},
        {"options: cpu before memory", create([&](auto& o) { o.set_cpu(0); o.set_memory(-1); }),
         StatusCode::INVALID_ARGUMENT, cpuText},
        {"options: memory before mac", create([](auto& o) { o.set_memory(-1); o.set_mac_address("x"); }),
         StatusCode::INVALID_ARGUMENT, memoryText},

        {"edit display dpi only", edit([](auto& r) { r.set_display_d_p_i(96); }), StatusCode::OK, ""},
        {"edit nothing", edit([](auto&) {}), StatusCode::INVALID_ARGUMENT,
         "At least one option must be provided to edit the configuration of vm-stopped"},
        {"edit: options before name", edit([](auto& r) { r.set_vm_name("a"); r.set_cpu(0); }),
         StatusCode::INVALID_ARGUMENT, cpuText},
        {"edit bad name", edit([](auto& r) { r.set_vm_name("a"); r.set_cpu(2); }), StatusCode::INVALID_ARGUMENT,
         badName("a")},
        {"edit missing", edit([](auto& r) { r.set_vm_name("vm-none"); r.set_cpu(2); }), StatusCode::NOT_FOUND,
         "VM vm-none does not exist"},
        {"edit running", edit([](auto& r) { r.set_vm_name("vm-running"); }), StatusCode::INVALID_ARGUMENT,
         "VM vm-running is currently running"},
        {"edit broken bundle", edit([](auto& r) { r.set_vm_name("vm-broken"); r.set_cpu(2); }),
         StatusCode::INVALID_ARGUMENT, "VM vm-broken is invalid"},

        {"start missing machine passes", start([](auto& r) { r.set_name("vm-none"); }), StatusCode::OK, ""},
        {"start bad name", start([](auto& r) { r.set_name("a.b"); }), StatusCode::INVALID_ARGUMENT, badName("a.b")},
        {"start running", start([](auto& r) { r.set_name("vm-running"); }), StatusCode::INTERNAL,
         "VM vm-running is already running"},
        {"start vnc 0", start([](auto& r) { r.set_vnc_port(0); }), StatusCode::OK, ""},
        {"start vnc 65535", start([](auto& r) { r.set_vnc_port(65535); }), StatusCode::OK, ""},
        {"start vnc -1", start([](auto& r) { r.set_vnc_port(-1); }), StatusCode::INVALID_ARGUMENT,
         "Invalid runner argument: -1"},
        {"start vnc 65536", start([](auto& r) { r.set_vnc_port(65536); }), StatusCode::INVALID_ARGUMENT,
         "Invalid runner argument: 65536"},
        {"start net flag", start([](auto& r) { r.set_net_interface("--recovery"); }), StatusCode::INVALID_ARGUMENT,
         "Invalid runner argument: --recovery"},
        {"start mount flag", start([](auto& r) { r.add_mounts("/a:/b"); r.add_mounts("-x"); }),
         StatusCode::INVALID_ARGUMENT, "Invalid runner argument: -x"},
        {"start disk flag", start([](auto& r) { r.add_attached_disks("--enable-full-ui"); }),
         StatusCode::INVALID_ARGUMENT, "Invalid runner argument: --enable-full-ui"},
        {"start plain values", start([](auto& r) { r.set_net_interface("en0"); r.add_mounts("a-b:/c"); }),
         StatusCode::OK, ""},

        {"detached bad name", detachedCheck("ab-"), StatusCode::INVALID_ARGUMENT, badName("ab-")},
        {"detached missing", detachedCheck("vm-none"), StatusCode::NOT_FOUND, "VM vm-none does not exist"},
        {"detached stopped", detachedCheck("vm-stopped"), StatusCode::FAILED_PRECONDITION, "VM vm-stopped is not running"},
        {"detached without socket", detachedCheck("vm-running"), StatusCode::FAILED_PRECONDITION,
         "VM vm-running is not running in detached mode"},
        {"detached", detachedCheck("vm-detached"), StatusCode::OK, ""},

        {"clone both bad: destination first", clone("-ab", "a"), StatusCode::INVALID_ARGUMENT, badName("a")},
        {"clone bad source", clone("-ab", "vm-new"), StatusCode::INVALID_ARGUMENT, badName("-ab")},
        {"clone missing source", clone("vm-none", "vm-stopped"), StatusCode::NOT_FOUND, "VM 'vm-none' does not exist."},
        {"clone broken source", clone("vm-broken", "vm-new"), StatusCode::INVALID_ARGUMENT,
         "VM 'vm-broken' is not a valid VM name."},
        {"clone onto a plain file", clone("vm-stopped", "plain-file"), StatusCode::ALREADY_EXISTS,
         "VM 'plain-file' is already an existing VM."},
        {"clone", clone("vm-stopped", "vm-new"), StatusCode::OK, ""},

        {"save bad vm", save("a", "img"), StatusCode::INVALID_ARGUMENT, badName("a")},
        {"save missing vm", save("vm-none", "img"), StatusCode::NOT_FOUND, "VM vm-none does not exist"},
        {"save taken", save("vm-stopped", "taken"), StatusCode::ALREADY_EXISTS, "Image taken already exists "},
        {"save free name", save("vm-stopped", "image"), StatusCode::OK, ""},
        {"save pattern", save("vm-stopped", "Bad_Name"), StatusCode::INVALID_ARGUMENT,
         "Invalid image name: Bad_Name" + pattern},
        {"save slash before existence", save("vm-stopped", "x/.."), StatusCode::INVALID_ARGUMENT,
         "Invalid image name: x/.." + pattern},
        {"save dot", save("vm-stopped", "."), StatusCode::INVALID_ARGUMENT, "Invalid image name: ." + pattern},
        {"save dotdot", save("vm-stopped", ".."), StatusCode::INVALID_ARGUMENT, "Invalid image name: .." + pattern},
    });
    // Only a limit below INT32_MAX can be tested from above: with a limit equal to it, maxMemory +
    // 1 would not fit the request's field.
    if (maxMemory < INT32_MAX) {
        cases.push_back({"memory max", create([&](auto& o) { o.set_memory(int32_t(maxMemory)); }), StatusCode::OK, ""});
        cases.push_back({"memory max+1", create([&](auto& o) { o.set_memory(int32_t(maxMemory + 1)); }),
                         StatusCode::INVALID_ARGUMENT, memoryText});
    }
    // An existing entry that breaks the pattern still counts as taken.
    fs::create_directories(imageDir / "Taken_Too");
    // The file makes the directory count as an image, since an empty one would hold no name.
    std::ofstream(imageDir / "Taken_Too" / "disk.img").close();
    // Existence is reported before the pattern here, while "." in the table is refused as a name
    // although that path exists. So dots and slashes are dealt with first, then existence, then
    // the rest of the pattern.
    cases.push_back({"save taken and bad pattern", save("vm-stopped", "Taken_Too"), StatusCode::ALREADY_EXISTS,
                     "Image Taken_Too already exists "});
    // Runs while the locks, the socket and the limits captured by reference are still in scope. A
    // failed row is recorded under its label and the next ones still run.
    for (const auto& c : cases) expectCase(c);
}

// Run as root, a machine whose lock is held but whose socket path is something other than a socket
// must not count as detached.
TEST_F(VirtualMachineValidationTest, RootCountsOnlyASocketAsARunner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    makeBundle("vm-fake-socket");
    // The lock gets the check past "is not running", so the socket path alone decides the result.
    RunningLock running("vm-fake-socket");
    const std::string path = MachineStore(test::engineLayout()).getSocketPath("vm-fake-socket");
    // The link's target is an ordinary file, so neither the path's existence nor following the
    // link may be enough to pass.
    fs::create_symlink("/etc/hostname", path);
    expectCase({"link at socket path", [&] { provider.validateRunningDetached("vm-fake-socket"); },
                StatusCode::FAILED_PRECONDITION, "VM vm-fake-socket is not running in detached mode"});
    // Removes the link and not its target, so the path is free for other tests.
    fs::remove(path);
}

// Builds one start request in two stages and compares the whole argument list each time. The name
// comes first and the flags follow in a fixed order, whatever order the fields were set in.
TEST(RunnerLaunchTest, ArgumentsFollowTheRequestInFlagOrder) {
    VirtualMachineStartRequest r;
    r.set_name("vm1");
    // Explicitly false is what yields --disable-graphical-console; set to true further down, it
    // yields no flag.
    r.set_graphical_console(false);
    r.set_recovery(true);
    r.add_mounts("/src:/dst");
    r.add_mounts("/b:/c");
    // The two mounts become two --mount pairs in the order they were added.
    EXPECT_EQ(VirtualMachineProvider::startArguments(r),
              (std::vector<std::string>{"vm1", "--recovery", "--disable-graphical-console", "--mount", "/src:/dst",
                                        "--mount", "/b:/c"}));
    // The same request is extended, so both mounts are still in it. The port, resolution and
    // interface are set after them but must come out in front of them.
    r.set_vnc_port(5901);
    r.set_dynamic_resolution(true);
    r.set_net_interface("en0");
    r.add_attached_disks("/d.img");
    r.set_graphical_console(true);
    // A switch turned back to false disappears from the arguments.
    r.set_recovery(false);
    EXPECT_EQ(VirtualMachineProvider::startArguments(r),
              (std::vector<std::string>{"vm1", "--vnc-port", "5901", "--enable-dynamic-resolution", "--net-interface",
                                        "en0", "--mount", "/src:/dst", "--mount", "/b:/c", "--attach-disk",
                                        "/d.img"}));
}

// The runner's environment is built from a fixed list of variables and not inherited as a whole.
TEST(RunnerLaunchTest, EnvironmentIsTheFixedSetWithTheResolvedHomes) {
    // PATH and HOME are set but must not be passed on. The two unset variables must be missing
    // from the result too, not present without a value.
    test::ScopedEnv env({{"TESK_ENGINE_VIRTUAL_MACHINE_USER", "builder"},
                         {"TESK_ENGINE_SENTRY_DSN", ""},
                         {"SENTRY_DEBUG", "1"},
                         {"TESK_CLUSTER", "c1"},
                         {"TESK_ENVIRONMENT", std::nullopt},
                         {"TESK_CUSTOMER", std::nullopt},
                         {"PATH", "/usr/bin"},
                         {"HOME", "/root"}});
    VirtualMachineProvider provider(test::engineLayout(), "/run/engine.sock", ServerSettings{});
    const auto& config = test::engineLayout();
    // Maps compare as a whole, so an extra variable fails the test just as a missing one does. The
    // log file is derived from the machine's name: vm1 gives vm1.log in the log directory.
    EXPECT_EQ(provider.buildEnvironment("vm1"),
              (std::map<std::string, std::string>{
                  {"TESK_ENGINE_LOG_FILE", (config.vmLogDirURL / "vm1.log").string()},
                  {"TESK_ENGINE_SOCK", "/run/engine.sock"},
                  {"TESK_ENGINE_VIRTUAL_MACHINE_USER", "builder"},
                  {"SENTRY_DEBUG", "1"},
                  {"TESK_CLUSTER", "c1"},
                  {"XDG_DATA_HOME", std::getenv("XDG_DATA_HOME")},
                  {"XDG_STATE_HOME", std::getenv("XDG_STATE_HOME")},
              }));
}

// When a runner ends without output, the server looks for the reason in the machine's log. Each
// row is one state of that log with the exact explanation it must give.
TEST(RunnerLaunchTest, EmptyOutputIsExplainedFromTheLogFile) {
    test::TempDir dir("tesk-diagnose");
    // An em dash, kept apart because it occurs in most of the expected texts.
    const std::string dash = " \u2014 ";
    // Returns the path in either case; without a text the file is not created, which gives the
    // missing-log row.
    auto log = [&](const std::string& name, std::optional<std::string> text) {
        fs::path p = dir / name;
        if (text) test::writeFile(p, *text);
        return p.string();
    };
    // A plain open for reading blocks on a FIFO that has no writer. The row expects an answer, so
    // the reader must not wait here.
    std::string fifo = (dir / "fifo.log").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string path, expected;
    };
    std::string missing = log("missing.log", std::nullopt);
    // Two errors with other lines between them: the last one is reported, without its line ending.
    // One line ends in a carriage return instead of a newline.
    std::string twoErrors = log("errors.log",
                                "2026-01-01 10 info vm : starting\n2026-01-01 10 error vm : first\r"
                                "2026-01-01 10 notice vm : x\n2026-01-01 10 error vm : second\n");
    // Holds "error" only inside the message, as part of "error-free", so searching for the bare
    // letters would wrongly report this line.
    std::string noErrors = log("plain.log", "2026-01-01 10 info vm : an error-free line\n");
    // Ten bytes: two that are invalid in UTF-8, then " error " and a newline. The log must be
    // called unreadable although the word is in it.
    std::string binary = log("binary.log", std::string("\xff\xfe error \n", 10));
    // Only the lines within the log's last MiB count: an error further back
    // is not looked for, and a huge sparse log is not read whole.
    std::string line(99, 'x');
    // Brings the filler line to exactly 100 bytes.
    line += '\n';
    std::string early = "2026-01-01 10 error vm : early\n";
    // With a limit of 1 MiB this adds 2097152 / 100 = 20971 lines, or 2097100 bytes, which puts
    // the early error nearly two limits before the end.
    for (size_t i = 0; i < 2 * VirtualMachineProvider::logTailLimit / line.size(); ++i) early += line;
    // The tail holds only filler and an info line, so the answer is the one for a log without
    // errors.
    std::string farBack = log("far-back.log", early + "2026-01-01 10 info vm : late\n");
    std::string sparse = log("sparse.log", std::nullopt);
    {
        test::writeFile(sparse, "");
        // Extends the file to 3 GiB without writing data, so on a file system with sparse files it
        // takes up hardly any disk space.
        fs::resize_file(sparse, 3ull << 30);
        // Append mode puts the text after the 3 GiB. The stream closes at the end of this block,
        // so the line is in the file before the log is examined.
        std::ofstream out(sparse, std::ios::binary | std::ios::app);
        // The leading newline ends the run of zero bytes, so the error stands on a line of its
        // own.
        out << "\n2026-01-01 10 error vm : at the end\n";
    }
    // The FIFO and the binary log share the text for a log that exists but cannot be read; the log
    // whose error lies too far back shares the text for one without errors.
    for (const Row& row : std::vector<Row>{
             {missing, "VM log file does not exist at " + missing + dash +
                           "VM data directory was likely deleted before RunVZ could initialize its logger"},
             {twoErrors, "VM process stderr pipe was empty but log file contained error output (unexpected with "
                         "multiplex logging" + dash + "please report): 2026-01-01 10 error vm : second"},
             {noErrors, "VM log file exists but contains no error lines" + dash +
                            "RunVZ process was terminated before it could report an error (likely a concurrent "
                            "delete during VM start)"},
             {binary, "VM log file exists at " + binary + " but could not be read" + dash +
                          "file may have been deleted between existence check and read"},
             {fifo, "VM log file exists at " + fifo + " but could not be read" + dash +
                        "file may have been deleted between existence check and read"},
             {farBack, "VM log file exists but contains no error lines" + dash +
                           "RunVZ process was terminated before it could report an error (likely a concurrent "
                           "delete during VM start)"},
             {sparse, "VM process stderr pipe was empty but log file contained error output (unexpected with "
                      "multiplex logging" + dash + "please report): 2026-01-01 10 error vm : at the end"},
         }) {
        EXPECT_EQ(VirtualMachineProvider::diagnoseEmptyPipeOutput(row.path), row.expected) << row.path;
    }
}

// Parsing takes the whole text or nothing and accepts any sign; turning the number into a usable
// time limit is the task of duration().
TEST(RunnerLaunchTest, SecondsParseAsTheWholeTextOfADouble) {
    struct Row {
        std::string text;
        std::optional<double> seconds;
    };
    // Blanks on either side and a unit are refused. A bare strtod would skip the leading blank of
    // " 2" and stop quietly before the "s" of "2s".
    for (const Row& row : std::vector<Row>{{"2.5", 2.5}, {"1e0", 1.0}, {"0", 0.0}, {"-1", -1.0}, {" 2", std::nullopt},
                                           {"2s", std::nullopt}, {"", std::nullopt}, {"2 ", std::nullopt}}) {
        EXPECT_EQ(RunnerSettings::parseSeconds(row.text), row.seconds) << row.text;
    }
    // NaN is unequal to itself, so it cannot be compared in the table above.
    auto nan = RunnerSettings::parseSeconds("nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
    // NaN and negative numbers become zero instead of a wait of undefined or negative length.
    EXPECT_EQ(RunnerSettings::duration(std::nan("")), std::chrono::nanoseconds(0));
    EXPECT_EQ(RunnerSettings::duration(-1), std::chrono::nanoseconds(0));
    // Both are far beyond what 64-bit nanoseconds can hold, about 292 years, and converting such a
    // double directly would be undefined. They must end at the same upper bound.
    EXPECT_EQ(RunnerSettings::duration(INFINITY), RunnerSettings::duration(1e300));
    // The bound itself must still be long enough to act as no limit: more than 30 years.
    EXPECT_GT(RunnerSettings::duration(INFINITY), std::chrono::hours(24 * 365 * 30));
}

// The settings the server's entry reads: each limit from its variable when it
// is a number of seconds above zero; anything else gives the default and one
// warning that names the variable and its text.
TEST(RunnerLaunchTest, SettingsTakeTheDefaultWithAWarningForAnyValueThatIsNotAPositiveNumber) {
    using std::chrono::nanoseconds;
    // No text means the variable is unset. read picks the one field the variable controls, so the
    // rows for different settings share a table.
    struct Row {
        const char* key;
        std::optional<std::string> text;
        std::function<nanoseconds(const ServerSettings&)> read;
        nanoseconds expected;
        bool warned;
    };
    // startTimeout is a number of seconds while the other limits are durations, so it is rounded
    // to nanoseconds for the comparison: 2.5 becomes 2500000000.
    auto start = [](const ServerSettings& s) {
        return nanoseconds(static_cast<int64_t>(std::llround(s.startTimeout * 1e9)));
    };
    auto stop = [](const ServerSettings& s) { return s.stopTimeout; };
    auto info = [](const ServerSettings& s) { return s.infoTimeout; };
    auto call = [](const ServerSettings& s) { return s.callTimeout; };
    // The defaults are 5 seconds for start and info, 300 for a call and 60 for a stop. Zero is
    // refused although parseSeconds accepts it. Positive infinity is a number above zero and is
    // kept as the longest duration, without a warning; negative infinity is not.
    const std::vector<Row> rows = {
        {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", std::nullopt, start, std::chrono::seconds(5), false},
        {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "2.5", start, std::chrono::milliseconds(2500), false},
        {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "nan", start, std::chrono::seconds(5), true},
        {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "-1", start, std::chrono::seconds(5), true},
        {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "0", start, std::chrono::seconds(5), true},
        {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "-inf", start, std::chrono::seconds(5), true},
        {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "2s", start, std::chrono::seconds(5), true},
        {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "", start, std::chrono::seconds(5), true},
        {"TESK_ENGINE_RUNNER_INFO_TIMEOUT", "0.25", info, std::chrono::milliseconds(250), false},
        {"TESK_ENGINE_RUNNER_INFO_TIMEOUT", "nan", info, std::chrono::seconds(5), true},
        {"TESK_ENGINE_RUNNER_CALL_TIMEOUT", "-0.5", call, std::chrono::seconds(300), true},
        {"TESK_ENGINE_RUNNER_CALL_TIMEOUT", "inf", call, RunnerSettings::duration(INFINITY), false},
        {"TESK_ENGINE_STOP_TIMEOUT", "0", stop, std::chrono::seconds(60), true},
        {"TESK_ENGINE_STOP_TIMEOUT", "-3", stop, std::chrono::seconds(60), true},
        {"TESK_ENGINE_STOP_TIMEOUT", "soon", stop, std::chrono::seconds(60), true},
        {"TESK_ENGINE_STOP_TIMEOUT", "nan", stop, std::chrono::seconds(60), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.text.value_or("<unset>"));
        // All four variables are cleared first. One left over from the surrounding environment
        // could add a warning of its own and spoil the count below.
        test::ScopedEnv env({{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", std::nullopt},
                             {"TESK_ENGINE_RUNNER_INFO_TIMEOUT", std::nullopt},
                             {"TESK_ENGINE_RUNNER_CALL_TIMEOUT", std::nullopt},
                             {"TESK_ENGINE_STOP_TIMEOUT", std::nullopt}});
        // Set after the clearing above, which would otherwise remove it again. For the row without
        // a text it stays unset.
        test::ScopedEnv value(row.key, row.text);
        const auto settings = ServerSettings::fromEnvironment();
        EXPECT_EQ(row.read(settings), row.expected);
        if (row.warned) {
            // Stops here on a wrong count, because the next check reads the first warning.
            ASSERT_EQ(settings.warnings.size(), 1u);
            // The warning must quote variable and text, as in TESK_ENGINE_STOP_TIMEOUT="soon".
            // Rows that expect a warning carry a text, so the dereference holds.
            EXPECT_NE(settings.warnings[0].find(std::string(row.key) + "=\"" + *row.text + "\""), std::string::npos)
                << settings.warnings[0];
        } else {
            // The message after the macro is evaluated only on failure, when there is a first
            // warning to show.
            EXPECT_TRUE(settings.warnings.empty()) << settings.warnings.front();
        }
    }
}

// Output is stripped of white space at both ends and must be valid UTF-8 as a whole; one bad
// sequence drops all of it, including the readable part.
TEST(RunnerLaunchTest, OutputIsTrimmedUTF8OrNothing) {
    EXPECT_EQ(AsyncProcess::parseOutput("  boom\n\t"), "boom");
    // The bytes c3 a9 are one valid two-byte character and stay as they are.
    EXPECT_EQ(AsyncProcess::parseOutput("caf\xc3\xa9\n"), "caf\xc3\xa9");
    // The byte c3 announces a second byte that never comes.
    EXPECT_EQ(AsyncProcess::parseOutput("bad \xc3"), "");
    // The bytes c0 af would encode "/" in two bytes; UTF-8 allows only the shortest form.
    EXPECT_EQ(AsyncProcess::parseOutput("over\xc0\xaflong"), "");
    // The bytes ed a0 80 would encode U+D800, a surrogate, which UTF-8 does not allow.
    EXPECT_EQ(AsyncProcess::parseOutput("surrogate \xed\xa0\x80"), "");
    EXPECT_EQ(AsyncProcess::parseOutput(" \n "), "");
}

TEST(RunnerLaunchTest, AnExitStatusThatCannotBeHadIsAFailure) {
    // With SIGCHLD ignored the kernel reaps the child itself: the wait fails,
    // and that is no exit with status 0.
    auto previous = ::signal(SIGCHLD, SIG_IGN);
    // The promises are shared with the callbacks, so one that fires after a timed-out test has
    // returned still finds its promise alive.
    auto reported = std::make_shared<std::promise<std::pair<int32_t, std::string>>>();
    auto finished = std::make_shared<std::promise<void>>();
    // The command itself prints a word and exits with 0. A failure reported below can therefore
    // come only from the wait.
    auto process = AsyncProcess::make({"/bin/sh", {"-c", "echo ran; exit 0"}, {{"PATH", "/usr/bin:/bin"}}},
                                      [reported](int32_t status, const std::string& output) {
                                          reported->set_value({status, output});
                                      });
    // Registered before run(), so the end of the process cannot come before there is someone to
    // tell.
    process->whenFinished([finished] { finished->set_value(); });
    process->run();
    auto report = reported->get_future();
    // Waits for both the report and the end before the signal's handling is put back; restoring it
    // earlier could let the wait succeed.
    bool ended = report.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                 finished->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::signal(SIGCHLD, previous);
    // Asserted only after the signal is restored, so an early return does not leave SIGCHLD
    // ignored for later tests.
    ASSERT_TRUE(ended);
    auto [status, output] = report.get();
    // The status has a value of its own, so callers can tell a lost exit status from a real exit
    // with 0.
    EXPECT_EQ(status, AsyncProcess::waitFailedStatus);
    // The text names the program and the system's message for ECHILD, which is what waiting for an
    // already reaped child gives. The child's own "ran" is not part of it.
    EXPECT_EQ(output, "cannot wait for /bin/sh: " + std::error_code(ECHILD, std::generic_category()).message());
    auto outcome = process->outcome();
    ASSERT_TRUE(outcome);
    // Two levels: the first check says that there is an outcome, this one that it holds an
    // exception.
    ASSERT_TRUE(*outcome);
    // An exception pointer can be inspected only by throwing it again. Another type would pass the
    // handler by and fail the test.
    try {
        std::rethrow_exception(*outcome);
    } catch (const server::AsyncProcessError& e) {
        // The stored error and the reported output must carry the same text, so both ways of
        // learning the result agree.
        EXPECT_EQ(e.errorText(), output);
    }
}

}  // namespace
}  // namespace tesk
