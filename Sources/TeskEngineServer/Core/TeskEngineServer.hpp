#pragma once

// The engine server's root command: its one option, the gRPC server on the
// engine socket, the main run loop and the orderly shutdown on SIGINT and
// SIGTERM.
// Identity: at the entry; the sweeps at the start run as the machine user
// (ActingAs), as the calls that made what they sweep did, and the start's
// check of the layout tries each directory as that user.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server.h>

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/PrivateSocket.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk::server {

class TeskEngineServer {
public:
    // Makes the services a start-up registers; the program passes its
    // wiring (ServerServices) down, since the providers sit above this.
    using ServiceMaker = std::function<std::vector<std::unique_ptr<grpc::Service>>(
        const GlobalConfig& layout, const std::string& socketPath)>;

    static constexpr const char* commandName = "com.brenlow.tesk-engine.server";
    static constexpr const char* abstract = "Tesk Engine Server";
    static constexpr const char* discussion = "This is an internal component of Tesk Engine.";

    // The process-wide server logger; the first use bootstraps logging.
    static std::shared_ptr<Logger> logger();
    // The same logger, bootstrapped (when this is the first use) with an
    // empty LOG_FILE naming the server's log file in the layout's log
    // directory; the entry's first use.
    static std::shared_ptr<Logger> startLogging(const GlobalConfig& layout);

    // Parses the command line as the root command and runs it, the socket
    // defaulting to the layout's. A root server shares its socket with the
    // machine user's group; before it listens, it exits 1 naming the first
    // directory on the way to its layout's directories or the socket's that
    // the machine user cannot enter. Returns only for --help (0) or a usage
    // error (64).
    static int parseAndRun(const GlobalConfig& layout, const std::optional<std::string>& machineUser, int argc,
                           char** argv, ServiceMaker makeServices);

    TeskEngineServer(const GlobalConfig& layout, std::optional<std::string> machineUser, std::string unixSocket,
                     ServiceMaker makeServices)
        : layout_(layout),
          machineUser_(std::move(machineUser)),
          unixSocket_(std::move(unixSocket)),
          makeServices_(std::move(makeServices)) {}

    // Serves until SIGINT or SIGTERM; never returns.
    [[noreturn]] void run();

private:
    // Removes a leftover socket at the path. Anything else there (a file, a
    // directory, a link) is left alone and reported.
    static void removeStaleSocket(const PrivateSocket& socket);
    void serve();
    void shutdown();
    // The identity the start's sweeps work under in the machine user's
    // trees: that user's, looked up now; none without one.
    std::optional<FileSystemIdentity> machineUserIdentity() const;
    // At start: what imports that died left in the temporary directory.
    void sweepImportLeftovers();
    // Gives the socket, still on its private name in the directory `dir`,
    // to root and the machine user's group with mode 0770.
    void setSocketPermissions(int dir, const char* name) const;

    static constexpr std::chrono::seconds shutdownGrace{10};
    // How long a shutdown waits, after the last call, for clients to read
    // their statuses and close their connections.
    static constexpr std::chrono::seconds clientLeaveLimit{2};
    static void waitForClientsToLeave(const std::string& listenName, std::chrono::milliseconds limit);
    // How long a shutdown waits for a start-up that is binding.
    static constexpr std::chrono::seconds startupLimit{10};

    const GlobalConfig& layout_;
    const std::optional<std::string> machineUser_;
    std::string unixSocket_;
    ServiceMaker makeServices_;
    std::once_flag shutdownStarted_;
    std::mutex mutex_;  // guards socket_, server_, stopping_, startupDone_
    std::condition_variable startupChanged_;
    // A shutdown has begun: a start-up that has not bound yet stops.
    bool stopping_ = false;
    // The start-up has bound and published its socket, or given up: only
    // then does a shutdown know what there is to remove.
    bool startupDone_ = false;
    // The socket's place; it outlives the server, which listens through it.
    std::unique_ptr<PrivateSocket> socket_;
    std::unique_ptr<grpc::Server> server_;
};

}  // namespace tesk::server
