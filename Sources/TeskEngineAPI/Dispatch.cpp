// Routes the calls of the generated gRPC services to their providers.

#include "api.grpc.pb.h"
#include "runvz.grpc.pb.h"

#include "TeskEngineAPI/CallHandler.hpp"
#include "TeskEngineAPI/ImageServiceProvider.hpp"
#include "TeskEngineAPI/RunVZServiceProvider.hpp"
#include "TeskEngineAPI/SystemServiceProvider.hpp"
#include "TeskEngineAPI/VirtualMachineRegistrationServiceProvider.hpp"
#include "TeskEngineAPI/VirtualMachineServiceProvider.hpp"

using google::protobuf::Empty;

// The interceptor list of one call: the factory's list when the provider has
// a factory, else none. The factory is asked anew for every call.
#define TESK_INTERCEPTORS(Method, Request, Response)                                        \
    [this]() -> tesk::ServerInterceptors<Request, Response> {                              \
        auto factory = provider_->interceptors();                                          \
        return factory ? factory->make##Method##Interceptors()                              \
                       : tesk::ServerInterceptors<Request, Response>{};                     \
    }

// Defines the override for one call with a single answer. The operation is named apart from the
// method because Delete must map to delete_, delete being a keyword. Stringizing builds the path:
// SystemService and Ping give "/SystemService/Ping", the name passed on for interceptors and the
// log. The class using the macro must have members named provider_ and identity_. The lambdas may
// capture this because runUnary calls them before it returns.
#define TESK_UNARY(Service, Method, operation, Request, Response)                           \
    grpc::Status Method(grpc::ServerContext* context, const Request* request, Response* response) override { \
        return tesk::detail::runUnary<Request, Response>(                                   \
            context, "/" #Service "/" #Method, request, response,                           \
            TESK_INTERCEPTORS(Method, Request, Response),                                   \
            [this](const Request& r, tesk::ServerCallContext& c) { return provider_->operation(r, c); }, \
            identity_);                                                                     \
    }

// The streaming counterpart: the operation returns nothing and sends its answers through the
// writer it is given. The call stays open until the operation returns or throws, and the status
// follows after the messages already written. An error halfway therefore does not take back
// earlier messages.
#define TESK_SERVER_STREAMING(Service, Method, operation, Request, Response)               \
    grpc::Status Method(grpc::ServerContext* context, const Request* request,              \
                        grpc::ServerWriter<Response>* writer) override {                   \
        return tesk::detail::runServerStreaming<Request, Response>(                         \
            context, "/" #Service "/" #Method, request, writer,                             \
            TESK_INTERCEPTORS(Method, Request, Response),                                   \
            [this](const Request& r, tesk::ResponseStreamWriter<Response>& s, tesk::ServerCallContext& c) { \
                provider_->operation(r, s, c);                                              \
            },                                                                              \
            identity_);                                                                     \
    }

namespace tesk {
namespace {

// Each dispatch class overrides the generated service's virtual methods, and the macros supply the
// bodies. The override keyword makes a method name or message type that differs from the generated
// service a compile error.
class SystemServiceDispatch final : public ::SystemService::Service {
public:
    // Both arguments are taken by value and moved into the members, so the caller's optional
    // identity need not outlive the construction.
    explicit SystemServiceDispatch(std::shared_ptr<SystemServiceProvider> provider,
                                    std::optional<FileSystemIdentity> identity)
        : provider_(std::move(provider)), identity_(std::move(identity)) {}
    TESK_UNARY(SystemService, Ping, ping, Empty, Empty)

private:
    // Shared ownership keeps the provider alive for as long as the service exists, even if the
    // creator drops its own pointer. Calls can arrive on several gRPC threads at once and all use
    // this one provider.
    std::shared_ptr<SystemServiceProvider> provider_;
    // Fixed at construction and handed to each call; nothing in a request changes it.
    std::optional<FileSystemIdentity> identity_;
};

// Pull, Push and DownloadLatestIPSW stream their answers; the other calls answer once.
class ImageServiceDispatch final : public ::ImageService::Service {
public:
    explicit ImageServiceDispatch(std::shared_ptr<ImageServiceProvider> provider,
                                    std::optional<FileSystemIdentity> identity)
        : provider_(std::move(provider)), identity_(std::move(identity)) {}
    // The last two macro arguments are the request and the message type of the stream, so Pull may
    // send many ImagePullResponse messages for one ImagePullRequest.
    TESK_SERVER_STREAMING(ImageService, Pull, pull, ImagePullRequest, ImagePullResponse)
    TESK_UNARY(ImageService, Delete, delete_, ImageDeleteRequest, Empty)
    TESK_UNARY(ImageService, Copy, copy, ImageCopyRequest, Empty)
    TESK_UNARY(ImageService, List, list, Empty, ImageListResponse)
    TESK_SERVER_STREAMING(ImageService, Push, push, ImagePushRequest, ImagePushResponse)
    TESK_SERVER_STREAMING(ImageService, DownloadLatestIPSW, downloadLatestIPSW, Empty,
                          ImageDownloadLatestIPSWResponse)

private:
    std::shared_ptr<ImageServiceProvider> provider_;
    std::optional<FileSystemIdentity> identity_;
};

// Install is the only streaming call here. A new call needs a line with the right macro, or the
// generated base class answers it with UNIMPLEMENTED.
class VirtualMachineServiceDispatch final : public ::VirtualMachineService::Service {
public:
    explicit VirtualMachineServiceDispatch(std::shared_ptr<VirtualMachineServiceProvider> provider,
                                    std::optional<FileSystemIdentity> identity)
        : provider_(std::move(provider)), identity_(std::move(identity)) {}
    // Calls that answer with Empty report their outcome through the status alone: a normal return
    // is OK, a thrown error goes through the status table.
    TESK_UNARY(VirtualMachineService, Start, start, VirtualMachineStartRequest, VirtualMachineStartResponse)
    TESK_UNARY(VirtualMachineService, Stop, stop, VirtualMachineStopRequest, Empty)
    TESK_UNARY(VirtualMachineService, List, list, VirtualMachineListRequest, VirtualMachineListResponse)
    TESK_UNARY(VirtualMachineService, Delete, delete_, VirtualMachineDeleteRequest, Empty)
    TESK_UNARY(VirtualMachineService, Save, save, VirtualMachineSaveRequest, Empty)
    TESK_UNARY(VirtualMachineService, Edit, edit, VirtualMachineEditRequest, Empty)
    TESK_UNARY(VirtualMachineService, Clone, clone, VirtualMachineCloneRequest, Empty)
    TESK_SERVER_STREAMING(VirtualMachineService, Install, install, VirtualMachineInstallRequest,
                          VirtualMachineInstallResponse)
    TESK_UNARY(VirtualMachineService, Create, create, VirtualMachineCreateRequest, Empty)
    TESK_UNARY(VirtualMachineService, Console, console, VirtualMachineConsoleRequest, Empty)
    TESK_UNARY(VirtualMachineService, Restart, restart, VirtualMachineRestartRequest, Empty)
    TESK_UNARY(VirtualMachineService, Repartition, repartition, VirtualMachineRepartitionRequest, Empty)

private:
    std::shared_ptr<VirtualMachineServiceProvider> provider_;
    std::optional<FileSystemIdentity> identity_;
};

// Register maps to register_ because register is a reserved word in C++.
class VirtualMachineRegistrationServiceDispatch final : public ::VirtualMachineRegistrationService::Service {
public:
    explicit VirtualMachineRegistrationServiceDispatch(
        std::shared_ptr<VirtualMachineRegistrationServiceProvider> provider,
        std::optional<FileSystemIdentity> identity)
        : provider_(std::move(provider)), identity_(std::move(identity)) {}
    TESK_UNARY(VirtualMachineRegistrationService, Register, register_, VirtualMachineRegisterRequest, Empty)

private:
    std::shared_ptr<VirtualMachineRegistrationServiceProvider> provider_;
    std::optional<FileSystemIdentity> identity_;
};

// Repartition alone carries a request message; the other calls take Empty.
class RunVZServiceDispatch final : public ::RunVZService::Service {
public:
    explicit RunVZServiceDispatch(std::shared_ptr<RunVZServiceProvider> provider,
                                    std::optional<FileSystemIdentity> identity)
        : provider_(std::move(provider)), identity_(std::move(identity)) {}
    // The service name is part of the path, so "/RunVZService/Stop" and
    // "/VirtualMachineService/Stop" are different calls that reach different providers.
    TESK_UNARY(RunVZService, Stop, stop, Empty, Empty)
    TESK_UNARY(RunVZService, Console, console, Empty, Empty)
    TESK_UNARY(RunVZService, Info, info, Empty, RunVZInfo)
    TESK_UNARY(RunVZService, Restart, restart, Empty, Empty)
    TESK_UNARY(RunVZService, Repartition, repartition, RunVZRepartitionRequest, Empty)

private:
    std::shared_ptr<RunVZServiceProvider> provider_;
    std::optional<FileSystemIdentity> identity_;
};

}  // namespace

// The operation reads nothing and has no failure of its own, but the call still passes through the
// interceptors, and one that throws makes the ping fail.
Empty SystemServiceProvider::ping(const Empty& /*request*/, ServerCallContext& /*context*/) {
    return Empty();
}

// The dispatch classes are local to this source, so callers get them through the makeService
// overloads as plain grpc::Service. The provider's static type picks the overload. gRPC's
// ServerBuilder does not take ownership of a registered service, so the caller must keep the
// result alive while the server runs.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<SystemServiceProvider> provider,
                                           std::optional<FileSystemIdentity> callIdentity) {
    return std::make_unique<SystemServiceDispatch>(std::move(provider), std::move(callIdentity));
}

// A shared_ptr to a class derived from ImageServiceProvider converts and lands here too.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<ImageServiceProvider> provider,
                                           std::optional<FileSystemIdentity> callIdentity) {
    return std::make_unique<ImageServiceDispatch>(std::move(provider), std::move(callIdentity));
}

// The identity applies to this service only; another service may be made with a different one or
// none.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<VirtualMachineServiceProvider> provider,
                                           std::optional<FileSystemIdentity> callIdentity) {
    return std::make_unique<VirtualMachineServiceDispatch>(std::move(provider), std::move(callIdentity));
}

// Registration is a service of its own, so a server can offer it with or without the machine
// calls.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<VirtualMachineRegistrationServiceProvider> provider,
                                           std::optional<FileSystemIdentity> callIdentity) {
    return std::make_unique<VirtualMachineRegistrationServiceDispatch>(std::move(provider), std::move(callIdentity));
}

// Each call to makeService gives a new service object, though several may share one provider.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<RunVZServiceProvider> provider,
                                           std::optional<FileSystemIdentity> callIdentity) {
    return std::make_unique<RunVZServiceDispatch>(std::move(provider), std::move(callIdentity));
}

}  // namespace tesk
