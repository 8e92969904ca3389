#pragma once

// The runner's gRPC server for RunVZService on the machine's own socket.
// start, wait and shutdown may be called from any thread; wait does not
// block the others.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/server.h>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/PrivateSocket.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineAPI/RunVZServiceProvider.hpp"
#include "TeskEngineAPI/ServerSocketError.hpp"

namespace tesk::runvz {

class VirtualMachine;

class RunVZServer {
public:
    // How long a graceful shutdown lets running calls finish before it
    // cancels them.
    static constexpr std::chrono::milliseconds shutdownDeadline{2000};

    // A server on the machine's socket in the layout's run directory.
    RunVZServer(const GlobalConfig& layout, const std::string& vmName);
    // A server on an explicit socket path.
    struct AtPath {};
    RunVZServer(AtPath, std::string socketPath);
    ~RunVZServer();
    RunVZServer(const RunVZServer&) = delete;
    RunVZServer& operator=(const RunVZServer&) = delete;

    const std::string& socketPath() const { return socketPath_; }

    // Removes a leftover file at the socket path (callers hold the machine's
    // lock), listens on a private name with mode 0600 and renames that into
    // place. Throws ServerSocketError.
    void start(VirtualMachine& vm);
    void start(std::shared_ptr<RunVZServiceProvider> provider);
    // Blocks until the server has shut down; returns at once when it never
    // started.
    void wait();
    // Stops accepting, lets running calls finish within the deadline, then
    // cancels them; removes the socket file while it is still the one this
    // server bound. Bounded even when a handler ignores its cancellation.
    // Safe to call more than once and from several threads.
    void shutdown(std::chrono::milliseconds deadline = shutdownDeadline);

    // True once a shutdown's deadline has passed: handlers waiting on
    // something else (the main thread, the guest) give up.
    bool isCancellingCalls() const { return cancellingCalls_->load(); }

private:
    void removeOwnSocket();

    std::string socketPath_;
    std::mutex mutex_;  // guards the fields below
    std::shared_ptr<RunVZServiceProvider> provider_;
    std::unique_ptr<grpc::Service> service_;
    std::shared_ptr<grpc::Server> server_;
    // Shares its lifetime with server_.
    std::shared_ptr<const PrivateSocket> socket_;
    std::shared_ptr<std::atomic<bool>> cancellingCalls_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tesk::runvz
