#include "TeskEngineServer/Core/TeskEngineServer.hpp"

#include <iostream>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "Platform/Dispatch/Dispatch.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/LoggingSystem.hpp"
#include "TeskEngineCore/Foundation/PrivateSocket.hpp"
#include "TeskEngineCore/Sentry/SentryBreadcrumb.hpp"
#include "Platform/Sentry/SentrySDK.hpp"
#include "TeskEngineCore/Foundation/SignalHandler.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"
#include "TeskEngineCore/Image/StoreDirectories.hpp"
#include "TeskEngineAPI/ServerCallContext.hpp"
#include "TeskEngineAPI/ServerSocketError.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/VM/StagedBundle.hpp"
#include "TeskEngineServer/Core/ServerLogging.hpp"

namespace tesk::server {

namespace {

// The one server logger, bootstrapped by its first use: the entry's, with the
// log directory of its layout.
std::shared_ptr<Logger> serverLogger(const std::filesystem::path& logDir) {
    static std::once_flag once;
    static std::shared_ptr<Logger> shared;
    std::call_once(once, [&logDir] {
        LoggingSystem::bootstrap([logDir](const std::string& label) {
            auto env = [](const char* key) -> std::optional<std::string> {
                const char* v = std::getenv(key);
                if (!v) return std::nullopt;
                return std::string(v);
            };
            return ServerLogging::makeHandler(label, env(ServerLogging::Environment::logFile),
                                              env(ServerLogging::Environment::logLevel), logDir);
        });
        shared = LoggingSystem::makeLogger(ServerLogging::label);
        shared->setSource("TeskEngineServer");
    });
    return shared;
}

// Connections accepted on the socket bound at `listenName` that this process
// still holds: an accepted socket is named after its listener.
int acceptedConnections(const std::string& listenName) {
    int count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        int fd = -1;
        try {
            fd = std::stoi(it->path().filename().string());
        } catch (...) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
        sockaddr_un address {};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX) continue;
        if (length <= offsetof(sockaddr_un, sun_path)) continue;
        const std::string name(address.sun_path, ::strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
        if (name == listenName) ++count;
    }
    return count;
}

}  // namespace

void TeskEngineServer::waitForClientsToLeave(const std::string& listenName, std::chrono::milliseconds limit) {
    if (listenName.empty()) return;
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (acceptedConnections(listenName) > 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::shared_ptr<Logger> TeskEngineServer::logger() { return serverLogger({}); }

std::shared_ptr<Logger> TeskEngineServer::startLogging(const GlobalConfig& layout) {
    return serverLogger(layout.logDirURL);
}

namespace {

[[noreturn]] void exitWithError(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

[[noreturn]] void exitSuccess() {
    std::fflush(stdout);
    std::fflush(stderr);
    // gRPC's own threads may still be winding down: leave without running
    // static destructors under them.
    std::_Exit(0);
}

// The first directory on the way to one of the layout's directories or the
// socket's that the machine user may not enter, tried under that user's
// identity: its runners open bundles and logs there and connect to the
// socket as that user.
std::optional<std::filesystem::path> firstUnenterable(const GlobalConfig& layout, const FileSystemIdentity& user,
                                                      const std::string& socketPath) {
    ActingAs asUser(user);
    // A bare name lies in the working directory; an empty one fails at the bind.
    std::filesystem::path socketDir = std::filesystem::path(socketPath).parent_path();
    if (socketDir.empty()) socketDir = ".";
    for (const auto& dir : {layout.teskDirURL, layout.dataDirURL, layout.imageDirURL, layout.ipswDirURL,
                            layout.tmpDirURL, layout.runDirURL, layout.logDirURL, layout.vmLogDirURL, socketDir}) {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
        if (ec) continue;  // no working directory: the step that needs it reports it
        std::filesystem::path walked;
        for (const auto& part : absolute.lexically_normal()) {
            if (part.empty()) continue;
            walked /= part;
            // Resolving "." inside it needs the right to enter it.
            const int fd = ::open((walked / ".").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                continue;
            }
            if (errno == EACCES || errno == EPERM) return walked;
            break;  // missing or no directory: its own step reports it
        }
    }
    return std::nullopt;
}

}  // namespace

int TeskEngineServer::parseAndRun(const GlobalConfig& layout, const std::optional<std::string>& machineUser, int argc,
                                  char** argv, ServiceMaker makeServices) {
    CLI::App app{std::string(abstract) + "\n\n" + discussion, commandName};
    std::string socketPath = layout.socketPath;
    app.add_option("--unix-socket", socketPath, "The path to the Unix domain socket.")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // As the command-line program reports a usage error.
        std::string usage;
        if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter()))
            usage = formatter->make_usage(&app, commandName);
        std::cerr << "Error: " << e.what() << "\n"
                  << usage << "See '" << commandName << " --help' for more information.\n"
                  << std::flush;
        return 64;
    }
    if (::getuid() == 0 && machineUser) {
        if (auto user = FileSystemIdentity::ofUser(*machineUser)) {
            if (auto dir = firstUnenterable(layout, *user, socketPath)) {
                const std::string message = "the machine user " + *machineUser + " cannot enter " + dir->string();
                logger()->critical(message);
                exitWithError(message);
            }
        }
    }
    TeskEngineServer server(layout, machineUser, socketPath, std::move(makeServices));
    server.run();
}

void TeskEngineServer::removeStaleSocket(const PrivateSocket& socket) {
    const std::string path = socket.socketPath().string();
    try {
        if (socket.removeLeftover() == PrivateSocket::Leftover::notASocket) {
            throw ServerSocketError(ServerSocketError::Kind::notASocket, path);
        }
    } catch (const std::system_error& e) {
        throw ServerSocketError(ServerSocketError::Kind::removeFailed, path, errnoText(e.code().value()));
    }
}

void TeskEngineServer::serve() {
    auto finishStartup = [this] {
        std::lock_guard lock(mutex_);
        startupDone_ = true;
        startupChanged_.notify_all();
    };
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            startupDone_ = true;
            startupChanged_.notify_all();
            return;
        }
    }
    try {
        // Everything at the socket's place goes through descriptors of its
        // directory, which others may write in (a root server's run/).
        std::unique_ptr<PrivateSocket> socket;
        try {
            socket = std::make_unique<PrivateSocket>(unixSocket_);
        } catch (const std::system_error& e) {
            throw ServerSocketError(ServerSocketError::Kind::bindFailed, unixSocket_, e.what());
        }
        removeStaleSocket(*socket);

        long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (cores < 1) cores = 1;
        auto services = std::make_shared<std::vector<std::unique_ptr<grpc::Service>>>(makeServices_(layout_, unixSocket_));

        // gRPC removes the path it listened on when it shuts down, whoever
        // owns the file by then. It listens on a private name that is then
        // renamed into place, so that only this server's own socket file is
        // ever removed at shutdown (another server may have taken the path);
        // and no one can connect before the socket has its final owner and
        // mode.
        grpc::Server* raw = nullptr;
        try {
            const std::string listenPath = socket->makeListenPath();
            grpc::ServerBuilder builder;
            builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, int(cores));
            int port = 0;
            builder.AddListeningPort("unix:" + listenPath, grpc::InsecureServerCredentials(), &port);
            for (auto& service : *services) builder.RegisterService(service.get());
            PrivateSocket* held = socket.get();
            {
                // Held before the server: gRPC looks the listen path up again
                // at shutdown, through the socket's private directory.
                std::lock_guard lock(mutex_);
                socket_ = std::move(socket);
            }
            std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
            if (!server) throw ServerSocketError(ServerSocketError::Kind::bindFailed, unixSocket_);
            raw = server.get();
            {
                std::lock_guard lock(mutex_);
                server_ = std::move(server);
            }
            PrivateSocket::Adjust adjust;
            if (::getuid() == 0) adjust = [this](int dir, const char* name) { setSocketPermissions(dir, name); };
            held->publish(0600, adjust);
        } catch (const std::system_error& e) {
            throw ServerSocketError(ServerSocketError::Kind::bindFailed, unixSocket_, e.what());
        }
        // Said before the work that waits for the server to listen is let
        // go, so that its lines follow this one in the log.
        logger()->info("listening on " + unixSocket_);
        finishStartup();
        raw->Wait();
        // The services outlive every call: the server is destroyed only
        // after shutdown has drained it.
        (void)services;
    } catch (const std::exception& e) {
        exitWithError(e.what());
    }
}

void TeskEngineServer::setSocketPermissions(int dir, const char* name) const {
    auto log = logger();
    struct passwd* pw = machineUser_ ? ::getpwnam(machineUser_->c_str()) : nullptr;
    if (!pw) {
        log->warning("cannot set socket permissions for virtual machine user");
        return;
    }
    // On its private name, before it is published: nothing another user
    // put at the public name is ever changed.
    log->info("setting ownership and permissions on " + unixSocket_);
    if (::fchownat(dir, name, 0, pw->pw_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        log->warning("cannot chown path: " + unixSocket_ + " error: " + errnoText());
    }
    if (::fchmodat(dir, name, 0770, 0) != 0) {
        log->warning("cannot chmod path: " + unixSocket_ + " error: " + errnoText());
    }
}

void TeskEngineServer::shutdown() {
    grpc::Server* server = nullptr;
    const PrivateSocket* socket = nullptr;
    {
        // A start-up still binding finishes first, so that its private
        // directory and its socket are known and removed.
        std::unique_lock lock(mutex_);
        stopping_ = true;
        startupChanged_.wait_for(lock, startupLimit, [this] { return startupDone_; });
        server = server_.get();
        if (startupDone_) socket = socket_.get();
    }
    // No new client finds the socket from here on.
    if (socket) socket->removeIfStillPublished();
    if (server) {
        // Running calls finish first, and their clients read the statuses and
        // leave: gRPC closes a connection as soon as its last call is done
        // after a shutdown, and a client that writes to it before reading its
        // status loses that status ("Broken pipe"). Calls still running after
        // the grace period are cancelled, and each ends on its own.
        const auto graceEnds = std::chrono::steady_clock::now() + shutdownGrace;
        while (ServerCallContext::callsRunning() > 0 && std::chrono::steady_clock::now() < graceEnds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string listenName = socket ? socket->listenPath() : std::string();
        if (ServerCallContext::callsRunning() == 0) waitForClientsToLeave(listenName, clientLeaveLimit);
        const auto left = std::max(graceEnds - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        server->Shutdown(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    logger()->info("server shutdown complete");
    crumble(BreadcrumbCategory::processLifecycle, "Server shutdown complete", SentryLevel::info);
    platform::SentrySDK::close();
    logger()->info("exiting Tesk Engine Server");
    exitSuccess();
}

std::optional<FileSystemIdentity> TeskEngineServer::machineUserIdentity() const {
    return machineUser_ ? FileSystemIdentity::ofUser(*machineUser_) : std::nullopt;
}

void TeskEngineServer::sweepImportLeftovers() {
    // What killed imports left in tmp waits for no later import: removed
    // now, as a sweeping import would (an image one set aside put back
    // first), never what a running one holds.
    ActingAs asMachineUser(machineUserIdentity());
    try {
        ImageArchive::sweepImportLeftovers(layout_.tmpDirURL, layout_.imageDirURL);
    } catch (const std::exception& error) {
        logger()->error("cannot sweep what killed imports left: " + std::string(error.what()));
    }
}

void TeskEngineServer::run() {
    crumble(BreadcrumbCategory::processLifecycle, "Starting Tesk Engine Server", SentryLevel::info);
    // Once the server listens, what a server killed mid-call left is
    // removed as the calls that made it work: under the machine user's
    // identity in that user's trees (the root-only staging steps out
    // itself). Each sweep is safe beside running calls; none holds up the
    // start, however much was planted to sweep.
    std::thread([this] {
        {
            std::unique_lock lock(mutex_);
            startupChanged_.wait(lock, [this] { return startupDone_; });
            if (stopping_) return;
        }
        {
            ActingAs asMachineUser(machineUserIdentity());
            StagedBundle::removeAbandoned(layout_);
        }
        {
            ActingAs asMachineUser(machineUserIdentity());
            const ImageStore store(StoreDirectories::of(layout_), machineUser_);
            store.removeAbandonedPartials();
            store.removeSetAsideStagings();
        }
        sweepImportLeftovers();
    }).detach();

    auto onSignal = [this] {
        logger()->info("received shutdown signal, shutting down server...");
        crumble(BreadcrumbCategory::processLifecycle, "Received shutdown signal, shutting down server",
                SentryLevel::info);
        // Off the main loop: work still running on it (an installation)
        // must be able to finish or notice its cancellation meanwhile.
        std::call_once(shutdownStarted_, [this] { std::thread([this] { shutdown(); }).detach(); });
    };
    // Handled before the start-up makes anything: a signal that came
    // earlier ended the process before it had left any file behind.
    SignalHandler sigint(SIGINT, onSignal);
    SignalHandler sigterm(SIGTERM, onSignal);
    std::thread([this] { serve(); }).detach();
    platform::RunLoop::main().run();
    sigint.cancel();
    sigterm.cancel();
    exitSuccess();
}

}  // namespace tesk::server
