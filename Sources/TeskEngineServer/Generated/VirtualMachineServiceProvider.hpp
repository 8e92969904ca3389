/*
 * Declares the machine operations a server implements and the matching factory for their
 * interceptors. A concrete provider derives from the abstract class, may return a factory from
 * interceptors(), and is passed to makeService to obtain a gRPC service. Each operation receives
 * its request and the call's context; all but install return their response, while install writes
 * its responses to a stream. Failures leave an operation as exceptions, not as return values.
 */
#pragma once

#include <memory>
#include <string>

#include <grpcpp/impl/service_type.h>

#include "api.pb.h"
#include "TeskEngineServer/Generated/ResponseStreamWriter.hpp"
#include "TeskEngineServer/Generated/ServerCallContext.hpp"
#include "TeskEngineServer/Generated/ServerInterceptor.hpp"

namespace tesk {

// Has one method for each provider operation, typed with that operation's request and response.
// All are pure virtual, so a new operation added here must be implemented by every concrete
// factory.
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
    // The response type is that of one message in the stream, not of the stream as a whole.
    virtual ServerInterceptors<VirtualMachineInstallRequest, VirtualMachineInstallResponse>
    makeInstallInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineCreateRequest, Empty> makeCreateInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineConsoleRequest, Empty> makeConsoleInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineRestartRequest, Empty> makeRestartInterceptors() = 0;
    virtual ServerInterceptors<VirtualMachineRepartitionRequest, Empty> makeRepartitionInterceptors() = 0;
};

// The operations of "VirtualMachineService". clone and validateClone are
// complete here; the others belong to the engine server.
class VirtualMachineServiceAsyncProvider {
public:
    using Empty = google::protobuf::Empty;
    // Virtual so that an implementation can be destroyed through a pointer to this class.
    virtual ~VirtualMachineServiceAsyncProvider() = default;

    // Not virtual: an implementation cannot change the name through this class.
    std::string serviceName() const { return "VirtualMachineService"; }
    // Returns null by default, meaning that the provider offers no factory. An override returns
    // shared ownership, so a provider can keep one factory or make a new one.
    virtual std::shared_ptr<VirtualMachineServiceServerInterceptorFactoryProtocol> interceptors() const {
        return nullptr;
    }

    // Like the other pure virtual operations, this must be defined before a provider can be
    // instantiated; clone is the one operation that can be left to its default.
    virtual VirtualMachineStartResponse start(const VirtualMachineStartRequest& request,
                                              ServerCallContext& context) = 0;
    virtual Empty stop(const VirtualMachineStopRequest& request, ServerCallContext& context) = 0;
    virtual VirtualMachineListResponse list(const VirtualMachineListRequest& request, ServerCallContext& context) = 0;
    // The trailing underscore keeps the name apart from the C++ keyword delete.
    virtual Empty delete_(const VirtualMachineDeleteRequest& request, ServerCallContext& context) = 0;
    virtual Empty save(const VirtualMachineSaveRequest& request, ServerCallContext& context) = 0;
    virtual Empty edit(const VirtualMachineEditRequest& request, ServerCallContext& context) = 0;
    // Validates the request, then copies the source bundle to the destination.
    virtual Empty clone(const VirtualMachineCloneRequest& request, ServerCallContext& context);
    // Returns void because results go out through responseStream, which lets one request yield
    // several responses. The writer is passed by reference and remains the caller's.
    virtual void install(const VirtualMachineInstallRequest& request,
                         ResponseStreamWriter<VirtualMachineInstallResponse>& responseStream,
                         ServerCallContext& context) = 0;
    virtual Empty create(const VirtualMachineCreateRequest& request, ServerCallContext& context) = 0;
    virtual Empty console(const VirtualMachineConsoleRequest& request, ServerCallContext& context) = 0;
    virtual Empty restart(const VirtualMachineRestartRequest& request, ServerCallContext& context) = 0;
    virtual Empty repartition(const VirtualMachineRepartitionRequest& request, ServerCallContext& context) = 0;

    // Throws a GRPCStatus on the first failed check; changes nothing.
    virtual void validateClone(const VirtualMachineCloneRequest& request) const;
};

using VirtualMachineProviderBase = VirtualMachineServiceAsyncProvider;

// Overloaded on the provider type: the registration service has a makeService of its own, and the
// pointer's static type selects between them.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<VirtualMachineServiceAsyncProvider> provider);

}  // namespace tesk
