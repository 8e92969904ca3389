#pragma once

// The program's clients of the engine server. Each socket path gets one
// pooled channel, made on first use over a connection whose server the
// kernel reports as running as this process's effective user or as root
// (root's commands talk only to a server running as root), and kept until the
// process ends. The channel never reconnects: every operation first probes
// the server with /SystemService/Ping (500 ms limit) on that channel, and
// when that fails, on a new connection, checked again, which then replaces
// it. The calls that answer at once carry a time limit; long work does
// not. Call failures reach the caller as RPCStatusError with the server's
// code and message.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "TeskEngine/Client/ServiceClientErrors.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineAPI/ClientStubs.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk::cli {

// The connection settings of the clients and of the probe.
struct ServiceChannel {
    static grpc::ChannelArguments arguments();
    // A channel over one checked connection to the socket. Throws
    // SystemServiceError: untrustedServer when another user serves it,
    // directoryClosedToMachineUser or notOpenToMachineUser when root's
    // command working as the machine user cannot reach the socket's
    // directory or may not connect, cannotConnect otherwise.
    static std::shared_ptr<grpc::Channel> make(const std::string& socketPath);
};

// The stubs of one service, one per server socket, each on a channel of its
// own kept while the pool lives: every layout reaches its own server.
template <typename Stub>
class StubPool {
public:
    using Factory = std::unique_ptr<Stub> (*)(const std::shared_ptr<grpc::ChannelInterface>&,
                                              const grpc::StubOptions&);
    explicit StubPool(Factory make) : make_(make) {}

    // The socket's stub once its server answered the probe on the stub's
    // channel. Throws SystemServiceError (see ServiceChannel::make and
    // SystemService), ServiceClientError when no stub can be made.
    Stub& stub(const std::string& socketPath);

private:
    struct Entry {
        std::shared_ptr<grpc::Channel> channel;
        std::unique_ptr<Stub> stub;
    };
    Factory make_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    // Channels whose probe failed: another thread may still be in a call on
    // their stubs, so they go only with the pool.
    std::vector<Entry> retired_;
};

// The responses of one server-streaming call.
template <typename Response>
class ResponseStream {
public:
    ResponseStream(std::unique_ptr<grpc::ClientContext> context, std::unique_ptr<grpc::ClientReader<Response>> reader)
        : context_(std::move(context)), reader_(std::move(reader)) {}

    // The next response; false once the call has ended with OK. A call that
    // ends with another status throws RPCStatusError.
    bool next(Response& response) {
        if (finished_) return false;
        if (reader_->Read(&response)) return true;
        finished_ = true;
        grpc::Status status = reader_->Finish();
        if (!status.ok()) throw RPCStatusError(status);
        return false;
    }

    // Ends the call from any thread; a read in progress then fails with
    // CANCELLED.
    void cancel() { context_->TryCancel(); }

    // After the end: the trailing metadata (keys in lower case).
    const std::multimap<grpc::string_ref, grpc::string_ref>& trailingMetadata() const {
        return context_->GetServerTrailingMetadata();
    }

private:
    std::unique_ptr<grpc::ClientContext> context_;
    std::unique_ptr<grpc::ClientReader<Response>> reader_;
    bool finished_ = false;
};

class SystemService {
public:
    // Fails with SystemServiceError::cannotConnect when the server at the
    // path does not answer a ping within 500 ms, on a checked connection of
    // its own (see ServiceChannel::make).
    static void validateServerRunning(const std::string& socketPath);
    // The same probe on a channel already made.
    static void validateServerRunning(const std::shared_ptr<grpc::Channel>& channel, const std::string& socketPath);
    static constexpr int probeTimeoutMilliseconds = 500;
    // The limit of the calls that answer at once (the lists, Edit, Stop,
    // Console): TESK_ENGINE_CLIENT_CALL_TIMEOUT in seconds when it is a
    // number above zero, else 600, longer than the server's own limits on
    // the work behind them.
    static std::chrono::milliseconds quickCallTimeout();
};

template <typename Stub>
Stub& StubPool<Stub>::stub(const std::string& socketPath) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(socketPath);
    if (it != entries_.end()) {
        try {
            SystemService::validateServerRunning(it->second.channel, socketPath);
            return *it->second.stub;
        } catch (const SystemServiceError&) {
            // Its connection is gone (a server restarted, an idle channel
            // closed): a new one is checked again.
            retired_.push_back(std::move(it->second));
            entries_.erase(it);
        }
    }
    Entry entry;
    entry.channel = ServiceChannel::make(socketPath);
    entry.stub = make_(entry.channel, grpc::StubOptions());
    if (!entry.stub) throw ServiceClientError();
    SystemService::validateServerRunning(entry.channel, socketPath);
    return *entries_.emplace(socketPath, std::move(entry)).first->second.stub;
}

// Reaches the server at the layout's socket path, as VirtualMachineService.
class ImageService {
public:
    static ResponseStream<ImagePullResponse> pull(const GlobalConfig& layout, const ImagePullRequest& request);
    static ResponseStream<ImagePushResponse> push(const GlobalConfig& layout, const ImagePushRequest& request);
    static void deleteImage(const GlobalConfig& layout, const ImageDeleteRequest& request);
    static void copy(const GlobalConfig& layout, const ImageCopyRequest& request);
    static ImageListResponse list(const GlobalConfig& layout);
    static ResponseStream<ImageDownloadLatestIPSWResponse> downloadLatestIPSW(const GlobalConfig& layout);

    // The restore image's path from the trailer of a finished download call
    // (key compared without letter case); ImageServiceError when absent.
    static std::string downloadedPath(const std::multimap<grpc::string_ref, grpc::string_ref>& trailers);

private:
    static ImageServiceStub& client(const GlobalConfig& layout);
};

// Reaches the server at the layout's socket path (the first call for a path
// opens its pooled channel).
class VirtualMachineService {
public:
    static VirtualMachineStartResponse start(const GlobalConfig& layout, const VirtualMachineStartRequest& request);
    static void stop(const GlobalConfig& layout, const VirtualMachineStopRequest& request);
    static VirtualMachineListResponse list(const GlobalConfig& layout, const VirtualMachineListRequest& request);
    static void save(const GlobalConfig& layout, const VirtualMachineSaveRequest& request);
    static void clone(const GlobalConfig& layout, const VirtualMachineCloneRequest& request);
    static void edit(const GlobalConfig& layout, const VirtualMachineEditRequest& request);
    static void console(const GlobalConfig& layout, const VirtualMachineConsoleRequest& request);
    static ResponseStream<VirtualMachineInstallResponse> install(const GlobalConfig& layout,
                                                                 const VirtualMachineInstallRequest& request);
    static void create(const GlobalConfig& layout, const VirtualMachineCreateRequest& request);
    static void deleteVM(const GlobalConfig& layout, const VirtualMachineDeleteRequest& request);

private:
    static VirtualMachineServiceStub& client(const GlobalConfig& layout);
};

}  // namespace tesk::cli
