#include "RunVZ/Server/RunVZServer.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "TeskEngineCore/Foundation/PrivateSocket.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"

namespace tesk::runvz {

RunVZServer::RunVZServer(const GlobalConfig& layout, const std::string& vmName)
    : socketPath_(MachineStore(layout).getSocketPath(vmName)) {}

RunVZServer::RunVZServer(AtPath, std::string socketPath) : socketPath_(std::move(socketPath)) {}

RunVZServer::~RunVZServer() = default;

namespace {

// Unlinks whatever non-directory is at the path; a missing file is fine.
void removeLeftover(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw ServerSocketError(ServerSocketError::Kind::removeFailed, path, errnoText());
    }
}

}  // namespace

void RunVZServer::start(std::shared_ptr<RunVZServiceProvider> provider) {
    std::lock_guard lock(mutex_);
    removeLeftover(socketPath_);

    // gRPC unlinks the path it listened on when it shuts down, whoever owns
    // the file by then: it listens on a private name, renamed into place
    // once it is owner-only, so that it never touches the public path.
    auto service = makeService(provider);
    // The socket's place outlives the server, which listens through it:
    // whoever holds the server holds it too.
    struct Listening {
        std::unique_ptr<PrivateSocket> socket;
        std::unique_ptr<grpc::Server> server;
    };
    auto listening = std::make_shared<Listening>();
    try {
        listening->socket = std::make_unique<PrivateSocket>(socketPath_);
        const std::string listenPath = listening->socket->makeListenPath();
        grpc::ServerBuilder builder;
        int port = 0;
        builder.AddListeningPort("unix:" + listenPath, grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(service.get());
        listening->server = builder.BuildAndStart();
        if (!listening->server) throw ServerSocketError(ServerSocketError::Kind::bindFailed, socketPath_);
        listening->socket->publish(0600);
    } catch (const std::system_error& error) {
        if (listening->server) listening->server->Shutdown(std::chrono::system_clock::now());
        throw ServerSocketError(ServerSocketError::Kind::bindFailed, socketPath_, error.what());
    }

    provider_ = std::move(provider);
    service_ = std::move(service);
    socket_ = std::shared_ptr<const PrivateSocket>(listening, listening->socket.get());
    server_ = std::shared_ptr<grpc::Server>(listening, listening->server.get());
}

void RunVZServer::wait() {
    std::shared_ptr<grpc::Server> server;
    {
        std::lock_guard lock(mutex_);
        server = server_;
    }
    if (server) server->Wait();
}

void RunVZServer::shutdown(std::chrono::milliseconds deadline) {
    std::shared_ptr<grpc::Server> server;
    {
        std::lock_guard lock(mutex_);
        server = server_;
    }
    if (server) {
        // gRPC cancels the calls still running at the deadline but then waits
        // for their handlers; the flag tells ours to give up, and the wait
        // here is bounded in case one does not.
        struct Done {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        };
        auto done = std::make_shared<Done>();
        auto flag = cancellingCalls_;
        std::thread([server, deadline, done] {
            server->Shutdown(std::chrono::system_clock::now() + deadline);
            std::lock_guard lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        }).detach();
        std::unique_lock lock(done->mutex);
        if (!done->cv.wait_for(lock, deadline, [&] { return done->done; })) {
            flag->store(true);
            done->cv.wait_for(lock, deadline, [&] { return done->done; });
        }
    }
    removeOwnSocket();
}

void RunVZServer::removeOwnSocket() {
    std::lock_guard lock(mutex_);
    if (socket_) socket_->removeIfStillPublished();
}

}  // namespace tesk::runvz
