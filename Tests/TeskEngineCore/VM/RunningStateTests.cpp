// The running marker and the stop wait, with the lock held by another
// process.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "Support/EngineLayout.hpp"
#include "TeskEngineCore/VM/ConfigLock.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "Support/TestSupport.hpp"
#include "VMTestSupport.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// The machines of the test binary's layout.
MachineStore store() { return MachineStore(test::engineLayout()); }

// A child process that takes a lock, reports "L" (locked) or "F" (failed)
// on a pipe, and holds the lock until told to release it or killed. On
// release it writes a marker file, then unlocks, then reports "R".
class LockHolder {
public:
    enum class What { configLock, auxStorage };

    LockHolder(What what, fs::path path, fs::path marker = {}) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            try {
                auto lock = what == What::configLock ? ConfigLock::acquire(path) : ConfigLock::holdAuxiliaryStorage(path);
                (void)!::write(fromChild[1], "L", 1);
                char c;
                (void)!::read(toChild[0], &c, 1);
                if (!marker.empty()) vmtest::writeText(marker, "released");
                lock.release();
                (void)!::write(fromChild[1], "R", 1);
            } catch (const ConfigLockError& e) {
                (void)!::write(fromChild[1], e.kind() == ConfigLockError::Kind::alreadyLocked ? "B" : "F", 1);
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
    }
    ~LockHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(toChild_);
        ::close(fromChild_);
    }

    // The child's next report.
    char report() {
        char c = 0;
        if (::read(fromChild_, &c, 1) != 1) return 0;
        return c;
    }
    void release() { (void)!::write(toChild_, "x", 1); }
    void waitForExit() {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        waitForExit();
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
};

class RunningStateTest : public vmtest::VMTest {};

TEST_F(RunningStateTest, ChildHoldingTheLockMakesTheMachineRun) {
    fs::path dir = vmtest::makeFixtureBundle("vm1");
    vmtest::RecordingLogger log;
    EXPECT_FALSE(store().isRunning("vm1", log.logger));

    LockHolder runner(LockHolder::What::configLock, dir / "config.json");
    ASSERT_EQ(runner.report(), 'L');
    EXPECT_TRUE(store().isRunning("vm1", log.logger));

    // A second runner, in this process or another, is refused.
    try {
        ConfigLock::acquire(dir / "config.json");
        ADD_FAILURE() << "second lock taken";
    } catch (const ConfigLockError& e) {
        EXPECT_EQ(e.kind(), ConfigLockError::Kind::alreadyLocked);
    }
    LockHolder second(LockHolder::What::configLock, dir / "config.json");
    EXPECT_EQ(second.report(), 'B');

    // Saving the configuration while it runs keeps the lock on the file.
    auto config = VMRuntimeConfiguration::read(dir / "config.json");
    config.save();
    EXPECT_TRUE(store().isRunning("vm1", log.logger));

    runner.release();
    EXPECT_EQ(runner.report(), 'R');
    runner.waitForExit();
    EXPECT_FALSE(store().isRunning("vm1", log.logger));
    EXPECT_TRUE(log.handler->entries().empty());

    // Killed, the lock ends with the process.
    LockHolder killed(LockHolder::What::configLock, dir / "config.json");
    ASSERT_EQ(killed.report(), 'L');
    EXPECT_TRUE(store().isRunning("vm1", log.logger));
    killed.kill();
    EXPECT_FALSE(store().isRunning("vm1", log.logger));

    // Released in this process, a new lock can be taken again.
    auto own = ConfigLock::acquire(dir / "config.json");
    EXPECT_FALSE(own.release());
    EXPECT_NO_THROW(ConfigLock::acquire(dir / "config.json"));
}

TEST_F(RunningStateTest, SharedLocksAndOtherFilesDoNotCount) {
    fs::path dir = vmtest::makeFixtureBundle("vm2");
    vmtest::RecordingLogger log;
    LockHolder aux(LockHolder::What::auxStorage, dir / "disk-aux.img");
    ASSERT_EQ(aux.report(), 'L');
    EXPECT_FALSE(store().isRunning("vm2", log.logger));

    int fd = ::open((dir / "config.json").c_str(), O_RDONLY);
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &shared), 0);
    EXPECT_FALSE(store().isRunning("vm2", log.logger));
    ::close(fd);
}

TEST_F(RunningStateTest, MissingBundleIsNotRunningAndIsLogged) {
    vmtest::RecordingLogger log;
    EXPECT_FALSE(store().isRunning("ghost", log.logger));
    auto entries = log.handler->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::warning);
    EXPECT_EQ(entries[0].message, "Failed to open file: " + (vmtest::dataDir() / "ghost" / "config.json").string() +
                                      ", error: No such file or directory");
    EXPECT_FALSE(store().isRunning("ghost", nullptr));
}

TEST_F(RunningStateTest, WaitForStopReturnsWhenTheAuxiliaryStorageIsReleased) {
    fs::path dir = vmtest::makeFixtureBundle("vm3");
    store().waitForStop("vm3");  // stopped: at once
    store().waitForStop("nobundle");  // no disk-aux.img: logged, at once

    const fs::path marker = vmtest::dataDir() / "released-marker";
    LockHolder runner(LockHolder::What::auxStorage, dir / "disk-aux.img", marker);
    ASSERT_EQ(runner.report(), 'L');
    // The waiter notes whether the child had already released when it
    // returned; returning early would find no marker.
    auto waiter = std::async(std::launch::async, [&] {
        store().waitForStop("vm3");
        return fs::exists(marker);
    });
    runner.release();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(runner.report(), 'R');
}

// Runs the probe in a child process; nullopt when it has not returned within
// the limit (the child is killed then).
std::optional<int> runInChild(const std::function<int()>& probe, std::chrono::milliseconds limit) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(probe());
    int status = 0;
    bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RunningStateTest, ProbesTakeOnlyRegularFilesAndNeverBlock) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "metadata.json", p); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "planted" + std::to_string(n++);
        fs::path dir = vmtest::makeFixtureBundle(name);
        for (const char* file : {"config.json", "disk-aux.img"}) {
            fs::remove(dir / file);
            c.plant(dir / file);
        }
        auto running = runInChild([&] { return store().isRunning(name, nullptr) ? 1 : 0; }, std::chrono::seconds(10));
        EXPECT_EQ(running, 0) << "not running, and at once";
        auto waited = runInChild([&] {
            store().waitForStop(name);
            return 0;
        }, std::chrono::seconds(10));
        EXPECT_EQ(waited, 0);
    }
}

}  // namespace
}  // namespace tesk
