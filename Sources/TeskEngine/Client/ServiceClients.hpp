#pragma once

// The program's clients of the engine server. Every operation first probes
// the server with /SystemService/Ping (500 ms limit) on a connection of its
// own, then makes its call on the namespace's pooled channel to the layout's
// server, created on first use and kept until the process ends. Call
// failures reach the caller as RPCStatusError with the server's code and
// message.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "TeskEngine/Client/ServiceClientErrors.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineAPI/ClientStubs.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk::cli {

// The connection settings of the clients and of the probe.
struct ServiceChannel {
    static grpc::ChannelArguments arguments();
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

    // ServiceClientError when no channel can be made.
    Stub& stub(const std::string& socketPath) {
        std::lock_guard lock(mutex_);
        auto& stub = stubs_[socketPath];
        if (!stub) {
            auto channel = ServiceChannel::make(socketPath);
            if (channel) stub = make_(channel, grpc::StubOptions());
        }
        if (!stub) throw ServiceClientError();
        return *stub;
    }

private:
    Factory make_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Stub>> stubs_;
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
    // path does not answer a ping within 500 ms.
    static void validateServerRunning(const std::string& socketPath);
    static constexpr int probeTimeoutMilliseconds = 500;
};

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
