#pragma once

// The server's client of one machine's runner, over the runner's Unix
// socket, each call within its time limit and ended early when the server
// call it serves is cancelled. A machine without a socket raises
// VMUtilError::noSocketFound; a failed call raises GRPCStatus with the
// runner's status, which the calling provider passes on.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineServer/Core/ServerSettings.hpp"
#include "runvz.grpc.pb.h"

namespace tesk::server {

// The engine server's client of one runner, made for one request and closed
// after it. Each client has a connection of its own, never shared with
// another client, made when the client is and accepted only when the kernel
// reports the runner's user as its server; it never reconnects. Every call is one unary call with a time limit (a runner
// that never answers holds no request for ever); a failed call throws
// GRPCStatus with the code and message that the call ended with, an expired
// one DEADLINE_EXCEEDED.
class RunVZClient {
public:
    struct Timeouts {
        std::chrono::nanoseconds info;
        std::chrono::nanoseconds call;  // every call but Info
        static Timeouts of(const ServerSettings& settings) { return {settings.infoTimeout, settings.callTimeout}; }
    };

    // The runner socket of a machine: the per-machine socket in the store's
    // run directory, else the legacy one in its bundle. A server running as root
    // counts only a socket there, never a link or another file.
    static std::optional<std::string> existingSocketPath(const MachineStore& machines, const std::string& vmName);
    // The user the server's runners run as: a root server's machine user,
    // else the server's own. GRPCStatus FAILED_PRECONDITION when the machine
    // user does not exist.
    static uid_t runnerUser(const ServerSettings& settings);
    // Reaches the runner of the named machine on its existing socket; throws
    // VMUtilError::noSocketFound when the machine has none.
    static std::unique_ptr<RunVZClient> forVM(const MachineStore& machines, const std::string& vmName,
                                              Timeouts timeouts, uid_t runnerUser);
    // Reaches the runner listening on the Unix socket at the path, served by
    // `runnerUser`; throws GRPCStatus UNAVAILABLE, naming the socket (and the
    // user serving it), when it cannot.
    RunVZClient(const std::filesystem::path& socketPath, Timeouts timeouts, uid_t runnerUser);
    ~RunVZClient();

    RunVZClient(const RunVZClient&) = delete;
    RunVZClient& operator=(const RunVZClient&) = delete;

    void stop();
    void console();
    RunVZInfo info();
    void restart();
    void repartition(const RunVZRepartitionRequest& request);

    // Calls made from now on end when that server call is cancelled.
    void cancelWith(grpc::ServerContextBase& parent) { parent_ = &parent; }

    // Drops the connection; later calls fail with FAILED_PRECONDITION.
    void close();

    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    RunVZService::Stub& stub();
    std::unique_ptr<grpc::ClientContext> makeContext(std::chrono::nanoseconds limit) const;

    std::filesystem::path socketPath_;
    Timeouts timeouts_;
    grpc::ServerContextBase* parent_ = nullptr;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<RunVZService::Stub> stub_;
};

}  // namespace tesk::server
