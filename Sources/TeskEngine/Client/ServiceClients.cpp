#include "TeskEngine/Client/ServiceClients.hpp"

#include <chrono>
#include <climits>
#include <mutex>

#include <google/protobuf/empty.pb.h>

#include "TeskEngineCore/GlobalConfig.hpp"

namespace tesk {

grpc::ChannelArguments ServiceChannel::arguments() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120000);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20000);
    args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 30 * 60 * 1000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
    return args;
}

std::shared_ptr<grpc::Channel> ServiceChannel::make(const std::string& socketPath) {
    return grpc::CreateCustomChannel("unix:" + socketPath, grpc::InsecureChannelCredentials(), arguments());
}

void SystemService::validateServerRunning(const std::string& socketPath) {
    auto channel = ServiceChannel::make(socketPath);
    auto stub = ::SystemService::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(probeTimeoutMilliseconds));
    google::protobuf::Empty request, response;
    grpc::Status status = stub->Ping(&context, request, &response);
    if (!status.ok()) throw SystemServiceError::cannotConnect(socketPath);
}

namespace {

void check(const grpc::Status& status) {
    if (!status.ok()) throw RPCStatusError(status);
}

template <typename Stub>
Stub& lazyClient(std::once_flag& once, std::unique_ptr<Stub>& stub, const std::string& path,
                 std::unique_ptr<Stub> (*make)(const std::shared_ptr<grpc::ChannelInterface>&,
                                               const grpc::StubOptions&)) {
    std::call_once(once, [&] {
        auto channel = ServiceChannel::make(path);
        if (channel) stub = make(channel, grpc::StubOptions());
    });
    if (!stub) throw ServiceClientError();
    SystemService::validateServerRunning(path);
    return *stub;
}

}  // namespace

std::string ImageService::socketPath() { return GlobalConfig::shared().socketPath; }

ImageServiceAsyncClient& ImageService::client() {
    static std::once_flag once;
    static std::unique_ptr<ImageServiceAsyncClient> stub;
    return lazyClient(once, stub, socketPath(), &::ImageService::NewStub);
}

ResponseStream<ImagePullResponse> ImageService::pull(const ImagePullRequest& request) {
    auto& stub = client();
    auto context = std::make_unique<grpc::ClientContext>();
    auto reader = stub.Pull(context.get(), request);
    return ResponseStream<ImagePullResponse>(std::move(context), std::move(reader));
}

ResponseStream<ImagePushResponse> ImageService::push(const ImagePushRequest& request) {
    auto& stub = client();
    auto context = std::make_unique<grpc::ClientContext>();
    auto reader = stub.Push(context.get(), request);
    return ResponseStream<ImagePushResponse>(std::move(context), std::move(reader));
}

void ImageService::deleteImage(const ImageDeleteRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub.Delete(&context, request, &response));
}

void ImageService::copy(const ImageCopyRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub.Copy(&context, request, &response));
}

ImageListResponse ImageService::list() {
    auto& stub = client();
    grpc::ClientContext context;
    google::protobuf::Empty request;
    ImageListResponse response;
    check(stub.List(&context, request, &response));
    return response;
}

ResponseStream<ImageDownloadLatestIPSWResponse> ImageService::downloadLatestIPSW() {
    auto& stub = client();
    auto context = std::make_unique<grpc::ClientContext>();
    google::protobuf::Empty request;
    auto reader = stub.DownloadLatestIPSW(context.get(), request);
    return ResponseStream<ImageDownloadLatestIPSWResponse>(std::move(context), std::move(reader));
}

std::string ImageService::downloadedPath(const std::multimap<grpc::string_ref, grpc::string_ref>& trailers) {
    const std::string wanted = "downloaded-ipsw-path";
    for (const auto& [key, value] : trailers) {
        std::string k(key.data(), key.size());
        for (auto& c : k)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (k == wanted) return std::string(value.data(), value.size());
    }
    throw ImageServiceError();
}

std::string VirtualMachineService::socketPath() { return GlobalConfig::shared().socketPath; }

VirtualMachineServiceAsyncClient& VirtualMachineService::client() {
    static std::once_flag once;
    static std::unique_ptr<VirtualMachineServiceAsyncClient> stub;
    return lazyClient(once, stub, socketPath(), &::VirtualMachineService::NewStub);
}

VirtualMachineStartResponse VirtualMachineService::start(const VirtualMachineStartRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    VirtualMachineStartResponse response;
    check(stub.Start(&context, request, &response));
    return response;
}


void VirtualMachineService::stop(const VirtualMachineStopRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub.Stop(&context, request, &response));
}

VirtualMachineListResponse VirtualMachineService::list(const VirtualMachineListRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    VirtualMachineListResponse response;
    check(stub.List(&context, request, &response));
    return response;
}

void VirtualMachineService::save(const VirtualMachineSaveRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub.Save(&context, request, &response));
}

void VirtualMachineService::clone(const VirtualMachineCloneRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub.Clone(&context, request, &response));
}

void VirtualMachineService::edit(const VirtualMachineEditRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub.Edit(&context, request, &response));
}

void VirtualMachineService::console(const VirtualMachineConsoleRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub.Console(&context, request, &response));
}

ResponseStream<VirtualMachineInstallResponse> VirtualMachineService::install(const VirtualMachineInstallRequest& request) {
    auto& stub = client();
    auto context = std::make_unique<grpc::ClientContext>();
    auto reader = stub.Install(context.get(), request);
    return ResponseStream<VirtualMachineInstallResponse>(std::move(context), std::move(reader));
}

void VirtualMachineService::create(const VirtualMachineCreateRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub.Create(&context, request, &response));
}

void VirtualMachineService::deleteVM(const VirtualMachineDeleteRequest& request) {
    auto& stub = client();
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub.Delete(&context, request, &response));
}

}  // namespace tesk
