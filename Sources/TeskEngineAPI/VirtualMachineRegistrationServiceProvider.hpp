#pragma once

// The operations of the API's "VirtualMachineRegistrationService" (the
// runners' registration with the engine server), with the interceptor
// factory of each method.

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/impl/service_type.h>

#include "api.pb.h"
#include "TeskEngineAPI/ServerCallContext.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineAPI/ServerInterceptor.hpp"

namespace tesk {

class VirtualMachineRegistrationServiceServerInterceptorFactoryProtocol {
public:
    virtual ~VirtualMachineRegistrationServiceServerInterceptorFactoryProtocol() = default;
    virtual ServerInterceptors<VirtualMachineRegisterRequest, google::protobuf::Empty> makeRegisterInterceptors() = 0;
};

// The operation of "VirtualMachineRegistrationService", called by a runner
// once its machine is up.
class VirtualMachineRegistrationServiceProvider {
public:
    virtual ~VirtualMachineRegistrationServiceProvider() = default;

    std::string serviceName() const { return "VirtualMachineRegistrationService"; }
    virtual std::shared_ptr<VirtualMachineRegistrationServiceServerInterceptorFactoryProtocol> interceptors() const {
        return nullptr;
    }

    virtual google::protobuf::Empty register_(const VirtualMachineRegisterRequest& request,
                                              ServerCallContext& context) = 0;
};

using VirtualMachineRegistrationProviderBase = VirtualMachineRegistrationServiceProvider;

// Every call of the service runs under callIdentity when one is given.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<VirtualMachineRegistrationServiceProvider> provider,
                                           std::optional<FileSystemIdentity> callIdentity = std::nullopt);

}  // namespace tesk
