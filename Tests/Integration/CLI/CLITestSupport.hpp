#pragma once

// Runs the real tesk-engine from the build's bundle against fresh data and
// state homes, and starts and stops its server through `server start` and
// `server stop`, as a user would.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"

namespace tesk::test {

// Where the home's server listens: a socket path of the test's own, or the
// default one in the engine's run directory, as a user's own setup has it.
enum class EngineSocket { ownPath, runDirectory };

class CLIHome {
public:
    explicit CLIHome(const std::string& prefix = "tesk-cli", EngineSocket socket = EngineSocket::ownPath)
        : dir_(prefix) {
        env_ = freshHomes(dir_.path());
        if (socket == EngineSocket::runDirectory) {
            socketPath_ = (dataHome() / "tesk" / "run" / "engine.sock").string();
            env_["TESK_ENGINE_SOCK"] = std::nullopt;
        } else {
            socketPath_ = (dir_.path() / "engine.sock").string();
            env_["TESK_ENGINE_SOCK"] = socketPath_;
        }
        env_["CI"] = std::nullopt;
        env_["TESK_ENGINE_LOG_LEVEL"] = std::nullopt;
        env_["TESK_ENGINE_LOG_FILE"] = std::nullopt;
        env_["TESK_SERVICE_MANAGEMENT_REQUIRE_APPROVAL"] = std::nullopt;
        env_["TESK_ENGINE_REGISTRY_PASSWORD"] = std::nullopt;
    }

    ProcessResult run(const std::vector<std::string>& args, EnvChanges extra = {},
                      std::optional<std::string> stdinData = std::nullopt) const {
        return runWith(appBundle().cli, args, std::move(extra), std::move(stdinData));
    }

    ProcessResult runWith(const std::filesystem::path& program, const std::vector<std::string>& args,
                          EnvChanges extra = {}, std::optional<std::string> stdinData = std::nullopt) const {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.env = env_;
        for (auto& [k, v] : extra) options.env[k] = v;
        options.stdinData = std::move(stdinData);
        options.workingDirectory = dir_.path();
        options.timeout = std::chrono::seconds(120);
        return runProcess(argv, options);
    }

    const std::string& socketPath() const { return socketPath_; }
    const EnvChanges& env() const { return env_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path dataHome() const { return *env_.at("XDG_DATA_HOME"); }
    std::filesystem::path stateHome() const { return *env_.at("XDG_STATE_HOME"); }
    std::filesystem::path imageDir() const { return dataHome() / "tesk" / "image"; }

private:
    TempDir dir_;
    EnvChanges env_;
    std::string socketPath_;
};

// The home's server, started with `server start` under the extra
// environment and stopped with `server stop` when the object goes. Started
// by root with TESK_ENGINE_VIRTUAL_MACHINE_USER, it lays the engine's trees
// out for that user, as a user's own setup has them.
class StartedServer {
public:
    // With a umask, the server is started under it.
    StartedServer(const CLIHome& home, EnvChanges env, std::optional<mode_t> umask = std::nullopt)
        : home_(home), env_(std::move(env)) {
        char mask[8];
        std::snprintf(mask, sizeof mask, "%03o", umask.value_or(0));
        auto started = umask ? home_.runWith("/bin/sh", {"-c", std::string("umask ") + mask + " && exec \"$0\" server start",
                                                         appBundle().cli.string()},
                                             env_)
                             : home_.run({"server", "start"}, env_);
        if (started.status != 0) {
            failure_ = "server start: " + started.err;
            return;
        }
        ProcessResult status;
        if (!eventually([&] { return (status = home_.run({"server", "status"}, env_)).status == 0; },
                        std::chrono::seconds(20), std::chrono::milliseconds(50))) {
            failure_ = "server status: " + status.err;
        }
    }
    ~StartedServer() {
        auto stopped = home_.run({"server", "stop"}, env_);
        EXPECT_EQ(stopped.status, 0) << stopped.err;
    }
    StartedServer(const StartedServer&) = delete;
    StartedServer& operator=(const StartedServer&) = delete;

    // Empty once the server listens.
    const std::string& failure() const { return failure_; }

private:
    const CLIHome& home_;
    EnvChanges env_;
    std::string failure_;
};

// A root test's machine user and home: the home's data directories are
// passable to the user, and root's server runs with that machine user, so
// the store is laid out as a user's own setup has it.
struct RootHomeWithUser {
    SystemUser user;
    CLIHome home;
    EnvChanges asRoot;
    std::optional<StartedServer> server;

    RootHomeWithUser(const std::string& userPrefix, const std::string& homePrefix,
                     std::optional<mode_t> serverUmask = std::nullopt, EngineSocket socket = EngineSocket::ownPath)
        : user(userPrefix), home(homePrefix, socket), asRoot{{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}} {
        ::chmod(home.path().c_str(), 0755);
        for (std::filesystem::path p = home.dataHome(); p != home.path() && p.has_parent_path(); p = p.parent_path()) {
            ::chmod(p.c_str(), 0755);
        }
        if (user.ok()) server.emplace(home, asRoot, serverUmask);
    }

    ::testing::AssertionResult ready() const {
        if (!user.ok()) return ::testing::AssertionFailure() << "cannot create the machine user";
        if (!server->failure().empty()) return ::testing::AssertionFailure() << server->failure();
        return ::testing::AssertionSuccess();
    }
};

// A home whose server was started with `server start` and is stopped with
// `server stop` at the end.
class CLIServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = home.run({"server", "start"});
        ASSERT_EQ(started.status, 0) << started.err;
        EXPECT_EQ(started.out, "");
        EXPECT_EQ(started.err, "");
        ASSERT_TRUE(eventually([&] { return home.run({"server", "status"}).status == 0; }, std::chrono::seconds(20),
                               std::chrono::milliseconds(50)))
            << home.run({"server", "status"}).err;
    }
    void TearDown() override {
        auto stopped = home.run({"server", "stop"});
        EXPECT_EQ(stopped.status, 0) << stopped.err;
    }

    CLIHome home;
};

// Names in the directory starting with the prefix, searched one level down
// too (the import's staging lies inside its locked directory).
inline std::vector<std::filesystem::path> entriesStarting(const std::filesystem::path& dir, const std::string& prefix,
                                                          bool deeper = false) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    }
    if (deeper) {
        std::vector<std::filesystem::path> inner;
        for (const auto& parent : found) {
            for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) inner.push_back(entry.path());
        }
        return inner;
    }
    return found;
}

// An image directory in the older plain form (the hardware identity inside
// config.json), as an import takes it without an archive.
inline void writeImageDirectory(const std::filesystem::path& dir, size_t diskBytes = 3 << 20) {
    std::filesystem::create_directories(dir);
    writeFile(dir / "config.json",
              R"({"UID":"0F7E4A5C-2B1D-4C3E-9A8B-7D6C5E4F3A2B","hardwareModel":"aGFyZHdhcmUtbW9kZWw=",)"
              R"("machineIdentifier":"bWFjaGluZS1pZGVudGlmaWVy","installed":true,"diskSizeGB":40,"cpuCount":2,)"
              R"("memorySizeMB":4096,"memorySize":4294967296,"restoreImage":"default","graphicalConsole":true,)"
              R"("serialConsole":false,"displayWidth":1920,"displayHeight":1080,"displayDPI":96})");
    std::string disk(diskBytes, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < disk.size(); i += 64) {
        x = x * 1103515245u + 12345u;
        disk[i] = static_cast<char>(x >> 24);
    }
    writeFile(dir / "disk.img", disk);
    writeFile(dir / "disk-aux.img", std::string(64 << 10, 'x'));
}

}  // namespace tesk::test
