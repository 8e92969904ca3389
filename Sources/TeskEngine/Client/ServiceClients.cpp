#include "TeskEngine/Client/ServiceClients.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <google/protobuf/empty.pb.h>

#include "TeskEngineAPI/PeerChannel.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/MetadataValueEncoding.hpp"
#include "TeskEngineCore/Foundation/PeerSocket.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"

namespace tesk::cli {

grpc::ChannelArguments ServiceChannel::arguments() {
    // No reconnect settings: a channel on a checked connection never
    // reconnects.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 30 * 60 * 1000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    // A listing of many machines may be larger than one default message;
    // the server bounds what each machine brings into it.
    args.SetMaxReceiveMessageSize(-1);
    return args;
}

std::shared_ptr<grpc::Channel> ServiceChannel::make(const std::string& socketPath) {
    // The command's own user, or root, who could do whatever a server of
    // its might do: never another user, who could have put its own server at
    // the path (root's commands talk only to root's server).
    const uid_t own = ::geteuid();
    try {
        return makePeerChannel(socketPath, {own, 0}, arguments());
    } catch (const PeerSocketError& error) {
        if (error.kind == PeerSocketError::Kind::untrustedPeer) {
            throw SystemServiceError::untrustedServer(socketPath, error.peerUid, own);
        }
        // Root's command connects as its machine user: the socket's mode
        // decides for that user, not for root, and so do the directories
        // above it (whether a socket is there or not). A look at the name
        // that the kernel refuses as well tells a closed directory.
        if (error.err == EACCES && actingAsAnotherUser()) {
            const uid_t user = FileSystemIdentity::current().uid;
            const struct passwd* entry = ::getpwuid(user);
            std::string name = entry ? std::string(entry->pw_name) : "uid " + std::to_string(user);
            struct stat st {};
            if (::stat(socketPath.c_str(), &st) != 0 && errno == EACCES) {
                throw SystemServiceError::directoryClosedToMachineUser(socketPath, std::move(name));
            }
            throw SystemServiceError::notOpenToMachineUser(socketPath, std::move(name));
        }
        throw SystemServiceError::cannotConnect(socketPath);
    }
}

void SystemService::validateServerRunning(const std::string& socketPath) {
    validateServerRunning(ServiceChannel::make(socketPath), socketPath);
}

void SystemService::validateServerRunning(const std::shared_ptr<grpc::Channel>& channel,
                                          const std::string& socketPath) {
    auto stub = ::SystemService::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(probeTimeoutMilliseconds));
    google::protobuf::Empty request, response;
    grpc::Status status = stub->Ping(&context, request, &response);
    if (!status.ok()) throw SystemServiceError::cannotConnect(socketPath);
}

std::chrono::milliseconds SystemService::quickCallTimeout() {
    static const std::chrono::milliseconds limit = [] {
        using Seconds = std::chrono::duration<double>;
        const auto fallback = std::chrono::milliseconds(600 * 1000);
        const char* text = std::getenv("TESK_ENGINE_CLIENT_CALL_TIMEOUT");
        if (!text || !*text) return fallback;
        char* end = nullptr;
        errno = 0;
        const double seconds = std::strtod(text, &end);
        if (errno != 0 || *end != '\0' || !(seconds > 0) || seconds > 86400.0 * 365) return fallback;
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(Seconds(seconds)));
    }();
    return limit;
}

namespace {

void check(const grpc::Status& status) {
    if (!status.ok()) throw RPCStatusError(status);
}

// The layout's pooled stub, once its server answers the probe.
template <typename Stub>
Stub& pooledClient(StubPool<Stub>& pool, const GlobalConfig& layout) {
    return pool.stub(layout.socketPath);
}

// Long work (the copies, a creation, a deletion that waits for its machine)
// has no limit; the calls that answer at once have the quick-call limit.
enum class Limit { none, quick };

// Every unary call of the clients: one context, the stub method, the status
// checked.
template <typename Stub, typename Request, typename Response>
Response unaryCall(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                   const Request& request, Limit limit = Limit::none) {
    grpc::ClientContext context;
    if (limit == Limit::quick) {
        context.set_deadline(std::chrono::system_clock::now() + SystemService::quickCallTimeout());
    }
    Response response;
    check((stub.*method)(&context, request, &response));
    return response;
}

// Every server-streaming call: the stream owns its context.
template <typename Stub, typename Request, typename Response>
ResponseStream<Response> streamingCall(
    Stub& stub, std::unique_ptr<grpc::ClientReader<Response>> (Stub::*method)(grpc::ClientContext*, const Request&),
    const Request& request) {
    auto context = std::make_unique<grpc::ClientContext>();
    auto reader = (stub.*method)(context.get(), request);
    return ResponseStream<Response>(std::move(context), std::move(reader));
}

using Empty = google::protobuf::Empty;

}  // namespace

ImageServiceStub& ImageService::client(const GlobalConfig& layout) {
    static StubPool<ImageServiceStub> pool(&::ImageService::NewStub);
    return pooledClient(pool, layout);
}

ResponseStream<ImagePullResponse> ImageService::pull(const GlobalConfig& layout, const ImagePullRequest& request) {
    return streamingCall(client(layout), &ImageServiceStub::Pull, request);
}

ResponseStream<ImagePushResponse> ImageService::push(const GlobalConfig& layout, const ImagePushRequest& request) {
    return streamingCall(client(layout), &ImageServiceStub::Push, request);
}

void ImageService::deleteImage(const GlobalConfig& layout, const ImageDeleteRequest& request) {
    unaryCall(client(layout), &ImageServiceStub::Delete, request);
}

void ImageService::copy(const GlobalConfig& layout, const ImageCopyRequest& request) {
    unaryCall(client(layout), &ImageServiceStub::Copy, request);
}

ImageListResponse ImageService::list(const GlobalConfig& layout) {
    return unaryCall(client(layout), &ImageServiceStub::List, Empty(), Limit::quick);
}

ResponseStream<ImageDownloadLatestIPSWResponse> ImageService::downloadLatestIPSW(const GlobalConfig& layout) {
    return streamingCall(client(layout), &ImageServiceStub::DownloadLatestIPSW, Empty());
}

std::string ImageService::downloadedPath(const std::multimap<grpc::string_ref, grpc::string_ref>& trailers) {
    if (auto path = findMetadata(trailers, downloadedIPSWPathKey)) return percentDecodedMetadataValue(*path);
    throw ImageServiceError();
}

VirtualMachineServiceStub& VirtualMachineService::client(const GlobalConfig& layout) {
    static StubPool<VirtualMachineServiceStub> pool(&::VirtualMachineService::NewStub);
    return pooledClient(pool, layout);
}

VirtualMachineStartResponse VirtualMachineService::start(const GlobalConfig& layout,
                                                         const VirtualMachineStartRequest& request) {
    return unaryCall(client(layout), &VirtualMachineServiceStub::Start, request);
}

void VirtualMachineService::stop(const GlobalConfig& layout, const VirtualMachineStopRequest& request) {
    unaryCall(client(layout), &VirtualMachineServiceStub::Stop, request, Limit::quick);
}

VirtualMachineListResponse VirtualMachineService::list(const GlobalConfig& layout,
                                                       const VirtualMachineListRequest& request) {
    return unaryCall(client(layout), &VirtualMachineServiceStub::List, request, Limit::quick);
}

void VirtualMachineService::save(const GlobalConfig& layout, const VirtualMachineSaveRequest& request) {
    unaryCall(client(layout), &VirtualMachineServiceStub::Save, request);
}

void VirtualMachineService::clone(const GlobalConfig& layout, const VirtualMachineCloneRequest& request) {
    unaryCall(client(layout), &VirtualMachineServiceStub::Clone, request);
}

void VirtualMachineService::edit(const GlobalConfig& layout, const VirtualMachineEditRequest& request) {
    unaryCall(client(layout), &VirtualMachineServiceStub::Edit, request, Limit::quick);
}

void VirtualMachineService::console(const GlobalConfig& layout, const VirtualMachineConsoleRequest& request) {
    unaryCall(client(layout), &VirtualMachineServiceStub::Console, request, Limit::quick);
}

ResponseStream<VirtualMachineInstallResponse> VirtualMachineService::install(const GlobalConfig& layout,
                                                                             const VirtualMachineInstallRequest& request) {
    return streamingCall(client(layout), &VirtualMachineServiceStub::Install, request);
}

void VirtualMachineService::create(const GlobalConfig& layout, const VirtualMachineCreateRequest& request) {
    unaryCall(client(layout), &VirtualMachineServiceStub::Create, request);
}

void VirtualMachineService::deleteVM(const GlobalConfig& layout, const VirtualMachineDeleteRequest& request) {
    unaryCall(client(layout), &VirtualMachineServiceStub::Delete, request);
}

}  // namespace tesk::cli
