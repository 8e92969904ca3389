/*
 * Declares two parallel interfaces for one service: an abstract provider that carries out each
 * operation, and an abstract factory that makes the interceptors for a call of that operation. A
 * provider hands out its factory through interceptors(), and makeService() wraps the provider as a
 * gRPC service. Request and response types tie the two together, so an operation and its factory
 * method must change as a pair. Install streams its responses; the other operations return a
 * single message.
 */
#pragma once

// The operations of the API's "VirtualMachineService" as a server implements
// them, with the interceptor factory of each method.

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/impl/service_type.h>

#include "api.pb.h"
#include "TeskEngineAPI/ResponseStreamWriter.hpp"
#include "TeskEngineAPI/ServerCallContext.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineAPI/ServerInterceptor.hpp"

namespace tesk {

// Every method is pure virtual, so a factory must answer for all twelve operations. One that has
// nothing to observe can return an empty list, over which the interceptor loops simply run zero
// times.
class VirtualMachineServiceServerInterceptorFactoryProtocol {
public:
    using Empty = google::protobuf::Empty;
    virtual ~VirtualMachineServiceServerInterceptorFactoryProtocol() = default;
    virtual ServerInterceptors<VirtualMachineStartRequest, VirtualMachineStartResponse> makeStartInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineStopRequest, Empty> makeStopInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineListRequest, VirtualMachineListResponse> makeListInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineDeleteRequest, Empty> makeDeleteInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineSaveRequest, Empty> makeSaveInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineEditRequest, Empty> makeEditInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineCloneRequest, Empty> makeCloneInterceptors() = 0;
    // The response type is that of one streamed message, not of the whole call. If install sends
    // three responses, each interceptor sees sendResponseHeaders once and sendResponseMessage
    // three times.
    virtual ServerInterceptors<VirtualMachineInstallRequest, VirtualMachineInstallResponse>
    makeInstallInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineCreateRequest, Empty> makeCreateInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineConsoleRequest, Empty> makeConsoleInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineRestartRequest, Empty> makeRestartInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineRepartitionRequest, Empty> makeRepartitionInterceptors() = 0;
};

// The operations of "VirtualMachineService", implemented by the engine server.
class VirtualMachineServiceProvider {
public:
    using Empty = google::protobuf::Empty;
    virtual ~VirtualMachineServiceProvider() = default;

    std::string serviceName() const { return "VirtualMachineService"; }
    // The default is a null factory, so a provider without interceptors need not override this,
    // and a caller must test the pointer before using it.
    virtual std::shared_ptr<VirtualMachineServiceServerInterceptorFactoryProtocol> interceptors() const {
        return nullptr;
    }

    virtual VirtualMachineStartResponse start(const VirtualMachineStartRequest& request,
                                              ServerCallContext& context) = 0;
    virtual Empty stop(const VirtualMachineStopRequest& request, ServerCallContext& context) = 0;
    virtual VirtualMachineListResponse list(const VirtualMachineListRequest& request, ServerCallContext& context) = 0;
    // The trailing underscore is needed because delete is a C++ keyword.
    virtual Empty delete_(const VirtualMachineDeleteRequest& request, ServerCallContext& context) = 0;
    virtual Empty save(const VirtualMachineSaveRequest& request, ServerCallContext& context) = 0;
    virtual Empty edit(const VirtualMachineEditRequest& request, ServerCallContext& context) = 0;
    virtual Empty clone(const VirtualMachineCloneRequest& request, ServerCallContext& context) = 0;
    // Returns nothing because its results go out through responseStream while it runs. When the
    // client has gone, send() throws TaskCancellationError, so work under way must be able to
    // unwind from any send. The stream and context are passed by reference and belong to the call,
    // so they must not be kept after returning.
    virtual void install(const VirtualMachineInstallRequest& request,
                         ResponseStreamWriter<VirtualMachineInstallResponse>& responseStream,
                         ServerCallContext& context) = 0;
    virtual Empty create(const VirtualMachineCreateRequest& request, ServerCallContext& context) = 0;
    virtual Empty console(const VirtualMachineConsoleRequest& request, ServerCallContext& context) = 0;
    virtual Empty restart(const VirtualMachineRestartRequest& request, ServerCallContext& context) = 0;
    virtual Empty repartition(const VirtualMachineRepartitionRequest& request, ServerCallContext& context) = 0;
};

using VirtualMachineProviderBase = VirtualMachineServiceProvider;

// Every call of the service runs under callIdentity when one is given.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<VirtualMachineServiceProvider> provider,
                                           std::optional<FileSystemIdentity> callIdentity = std::nullopt);

}  // namespace tesk
