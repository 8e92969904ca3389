#pragma once

// A copied application bundle whose runner is the scripted stand-in, the
// engine server started from it, and helpers for machine calls and bundles.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "EngineServerFixture.hpp"

namespace tesk::test {

// The server program hard-linked into a fresh bundle, the scripted runner at
// the runner's path.
struct ScriptedBundle {
    explicit ScriptedBundle(const std::filesystem::path& root);
    std::filesystem::path app, server, runner;
};

// One VirtualMachineService call for the client.
nlohmann::json vmCall(const std::string& method, nlohmann::json request = nlohmann::json::object());
nlohmann::json registerCall(const std::string& name, std::optional<std::string> token);

class MachineHarness {
public:
    explicit MachineHarness(const std::filesystem::path& root, EnvChanges extra = {});
    ~MachineHarness();

    bool start();
    EngineServer& server() { return *server_; }
    std::string log() { return server_->process().stdoutText(); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Behaviour of the scripted runner per machine name.
    void configure(const nlohmann::json& machines);
    // One record per runner started so far, and the calls runners received.
    std::vector<nlohmann::json> launches() const;
    std::vector<nlohmann::json> launches(const std::string& name) const;
    std::vector<nlohmann::json> runnerCalls() const;

    std::filesystem::path dataDir() const { return server_->dataHome() / "tesk" / "data"; }
    std::filesystem::path bundleDir(const std::string& name) const { return dataDir() / name; }
    std::filesystem::path vmLog(const std::string& name) const { return server_->logDir() / "vm" / (name + ".log"); }
    void makeBundle(const std::string& name) const;

    ClientRun client(std::vector<nlohmann::json> calls, bool parallel = false);

    ScriptedBundle& bundle() { return bundle_; }

private:
    std::filesystem::path root_;
    ScriptedBundle bundle_;
    std::unique_ptr<EngineServer> server_;
};

bool processAlive(pid_t pid);

// The status code and details of a client's call, or "none" and the
// client's output (cut) when the call got no status.
using Expect = std::pair<std::string, std::string>;
Expect outcome(const ClientRun& run, int index = 0);

}  // namespace tesk::test
