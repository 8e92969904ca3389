#pragma once

// Per-user launch agents of the running application. An agent is described by
// a property list in the bundle's Contents/Library/LaunchAgents; registering it
// starts its program in the background (detached, in a session of its own) and
// records the job; unregistering stops the job (SIGTERM, then SIGKILL after the
// agent's ExitTimeOut) and removes the record.
//
// Property-list keys understood: Label, BundleProgram (relative to the bundle)
// or Program, ProgramArguments, EnvironmentVariables (added to the registering
// process's environment), WorkingDirectory, StandardOutPath and
// StandardErrorPath (a relative path is taken below the user's state home),
// ExitTimeOut (seconds, default 20).
//
// Job records live in "service-management/agents" below the user's state home
// (XDG_STATE_HOME, else ~/.local/state).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tesk::platform {

class ServiceManagementError : public std::runtime_error {
public:
    enum class Code { notFound, invalidPropertyList, notRegistered, launchFailed, stopFailed };
    ServiceManagementError(Code code, const std::string& message) : std::runtime_error(message), code(code) {}
    const Code code;
};

class SMAppService {
public:
    // The values match the platform's: 0 not registered, 1 enabled,
    // 2 requires approval, 3 not found.
    enum class Status : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    // The agent of the running program's main bundle.
    static SMAppService agent(const std::string& plistName);
    // The agent of a given bundle.
    SMAppService(std::filesystem::path bundleURL, std::string plistName);

    // Starts the agent's program and records the job. Registering an agent
    // whose job still runs changes nothing; one whose job has ended starts it
    // again.
    void registerService();
    // Stops the job and removes its record; fails when it is not registered.
    void unregister();
    Status status() const;

    // Process id of the recorded job while it runs.
    std::optional<pid_t> runningProcess() const;

    const std::filesystem::path& plistURL() const { return plistURL_; }

    // Test setting, off by default: registrations wait for the user's approval
    // (the job is recorded but not started, and the status reads 2).
    static constexpr const char* requireApprovalVariable = "TESK_SERVICE_MANAGEMENT_REQUIRE_APPROVAL";

    // Where job records are kept.
    static std::filesystem::path recordDirectory();

private:
    std::filesystem::path bundleURL_;
    std::string plistName_;
    std::filesystem::path plistURL_;
};

}  // namespace tesk::platform
