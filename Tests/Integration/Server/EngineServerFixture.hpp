#pragma once

// The real engine server started from the build's bundle with fresh data and
// state homes, and the independent Python client that drives it.

#include <csignal>
#include <filesystem>
#include <sys/types.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/TestSupport.hpp"

namespace tesk::test {

// A FileDescriptorSet of the engine API, written once per process.
std::filesystem::path engineDescriptorSet();

class EngineServer {
public:
    // Socket and homes inside root; extra variables over them; args after the program.
    EngineServer(const std::filesystem::path& root, EnvChanges extra = {}, std::vector<std::string> args = {},
                 std::optional<std::string> socketPath = std::nullopt);
    ~EngineServer();

    // Starts the program and waits for its "listening on" line (false on failure).
    bool start(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Sends the signal and waits for the exit.
    ProcessResult stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Another server program (one of a copied bundle).
    void setProgram(std::filesystem::path program) { program_ = std::move(program); }
    // Words put before the program (for example to run it as another user).
    void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    // Where the program starts (the test's own working directory when unset).
    void setWorkingDirectory(std::filesystem::path dir) { workingDirectory_ = std::move(dir); }

    ChildProcess& process() { return *process_; }
    const std::string& socketPath() const { return socketPath_; }
    const std::filesystem::path& dataHome() const { return dataHome_; }
    const std::filesystem::path& stateHome() const { return stateHome_; }
    std::filesystem::path imageDir() const { return dataHome_ / "tesk" / "image"; }
    std::filesystem::path tmpDir() const { return dataHome_ / "tesk" / "tmp"; }
    std::filesystem::path ipswDir() const { return dataHome_ / "tesk" / "ipsw"; }
    std::filesystem::path logDir() const { return stateHome_ / "tesk" / "logs"; }
    const EnvChanges& environment() const { return env_; }

private:
    std::filesystem::path dataHome_, stateHome_;
    std::string socketPath_;
    EnvChanges env_;
    std::vector<std::string> args_;
    std::vector<std::string> launcher_;
    std::filesystem::path program_;
    std::filesystem::path workingDirectory_;
    std::unique_ptr<ChildProcess> process_;
};

// Brings the bundle at `from` (outside the store) into the server's image
// store as `name`, as a user brings an image in: an export of it imported by
// root's `image import` with the server's environment, so that with a
// machine user the image is that user's, as the engine makes it. Fails the
// test when the import fails.
void importImage(const EngineServer& server, const std::filesystem::path& from, const std::string& name);

// One call for the client: method path, message type names, JSON request.
nlohmann::json call(const std::string& method, const std::string& requestType, const std::string& responseType,
                    nlohmann::json request = nlohmann::json::object(), bool stream = false);
nlohmann::json ping();

struct ClientRun {
    std::vector<nlohmann::json> events;
    ProcessResult process;
    // The status event of a call (null when it has none).
    nlohmann::json status(int index = 0) const;
    std::vector<nlohmann::json> messages(int index = 0) const;
};

nlohmann::json clientPlan(const std::string& socket, std::vector<nlohmann::json> calls, bool parallel = false);
ClientRun runClient(const nlohmann::json& plan, const std::filesystem::path& workDir,
                    std::chrono::milliseconds timeout = std::chrono::seconds(120));
std::vector<nlohmann::json> parseEvents(const std::string& text);
// The argv of the client for a plan written into workDir.
std::vector<std::string> clientArgv(const nlohmann::json& plan, const std::filesystem::path& workDir);

}  // namespace tesk::test
