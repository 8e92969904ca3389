#pragma once

// The operations of the API's "SystemService" as a server implements them,
// with the interceptor factory of each method.

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/impl/service_type.h>

#include "api.pb.h"
#include "TeskEngineAPI/ServerCallContext.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineAPI/ServerInterceptor.hpp"

namespace tesk {

class SystemServiceServerInterceptorFactoryProtocol {
public:
    virtual ~SystemServiceServerInterceptorFactoryProtocol() = default;
    virtual ServerInterceptors<google::protobuf::Empty, google::protobuf::Empty> makePingInterceptors() = 0;
};

// The operations of "SystemService". ping answers at once and does nothing
// else: it only proves that the server accepts calls on its socket.
class SystemServiceProvider {
public:
    virtual ~SystemServiceProvider() = default;

    std::string serviceName() const { return "SystemService"; }
    virtual std::shared_ptr<SystemServiceServerInterceptorFactoryProtocol> interceptors() const { return nullptr; }

    virtual google::protobuf::Empty ping(const google::protobuf::Empty& request, ServerCallContext& context);
};

using SystemProviderBase = SystemServiceProvider;

// The gRPC service that routes "/SystemService/..." calls to the provider.
// It must outlive the server it is registered on.
// Every call of the service runs under callIdentity when one is given.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<SystemServiceProvider> provider,
                                           std::optional<FileSystemIdentity> callIdentity = std::nullopt);

}  // namespace tesk
