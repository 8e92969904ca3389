/*
 * Declares what a server implements to accept a runner's registration. A provider supplies
 * register_, may supply an interceptor factory, and is handed to makeService to obtain a gRPC
 * service. The factory's request and response types match those of register_.
 */
#pragma once

#include <memory>
#include <string>

#include <grpcpp/impl/service_type.h>

#include "api.pb.h"
#include "TeskEngineServer/Generated/ServerCallContext.hpp"
#include "TeskEngineServer/Generated/ServerInterceptor.hpp"

namespace tesk {

class VirtualMachineRegistrationServiceServerInterceptorFactoryProtocol {
public:
    virtual ~VirtualMachineRegistrationServiceServerInterceptorFactoryProtocol() = default;
    virtual ServerInterceptors<VirtualMachineRegisterRequest, google::protobuf::Empty> makeRegisterInterceptors() = 0;
};

// The operation of "VirtualMachineRegistrationService", called by a runner
// once its machine is up.
class VirtualMachineRegistrationServiceAsyncProvider {
public:
    virtual ~VirtualMachineRegistrationServiceAsyncProvider() = default;

    std::string serviceName() const { return "VirtualMachineRegistrationService"; }
    // Without an override the provider has no interceptor factory.
    virtual std::shared_ptr<VirtualMachineRegistrationServiceServerInterceptorFactoryProtocol> interceptors() const {
        return nullptr;
    }

    // The trailing underscore is needed because register is a reserved word in C++. Success
    // carries no data, so a refusal has to be thrown.
    virtual google::protobuf::Empty register_(const VirtualMachineRegisterRequest& request,
                                              ServerCallContext& context) = 0;
};

using VirtualMachineRegistrationProviderBase = VirtualMachineRegistrationServiceAsyncProvider;

std::unique_ptr<grpc::Service> makeService(std::shared_ptr<VirtualMachineRegistrationServiceAsyncProvider> provider);

}  // namespace tesk
