#pragma once

// The operations of the runner's "RunVZService" as the runner implements
// them, with the interceptor factory of each method.

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/impl/service_type.h>

#include "runvz.pb.h"
#include "TeskEngineAPI/ServerCallContext.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineAPI/ServerInterceptor.hpp"

namespace tesk {

class RunVZServiceServerInterceptorFactoryProtocol {
public:
    using Empty = google::protobuf::Empty;
    virtual ~RunVZServiceServerInterceptorFactoryProtocol() = default;
    virtual ServerInterceptors<Empty, Empty> makeStopInterceptors() = 0;
    virtual ServerInterceptors<Empty, Empty> makeConsoleInterceptors() = 0;
    virtual ServerInterceptors<Empty, RunVZInfo> makeInfoInterceptors() = 0;
    virtual ServerInterceptors<Empty, Empty> makeRestartInterceptors() = 0;
    virtual ServerInterceptors<RunVZRepartitionRequest, Empty> makeRepartitionInterceptors() = 0;
};

// The operations of "RunVZService", served by a runner for its one machine.
class RunVZServiceProvider {
public:
    using Empty = google::protobuf::Empty;
    virtual ~RunVZServiceProvider() = default;

    std::string serviceName() const { return "RunVZService"; }
    virtual std::shared_ptr<RunVZServiceServerInterceptorFactoryProtocol> interceptors() const { return nullptr; }

    virtual Empty stop(const Empty& request, ServerCallContext& context) = 0;
    virtual Empty console(const Empty& request, ServerCallContext& context) = 0;
    virtual RunVZInfo info(const Empty& request, ServerCallContext& context) = 0;
    virtual Empty restart(const Empty& request, ServerCallContext& context) = 0;
    virtual Empty repartition(const RunVZRepartitionRequest& request, ServerCallContext& context) = 0;
};

// Every call of the service runs under callIdentity when one is given.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<RunVZServiceProvider> provider,
                                           std::optional<FileSystemIdentity> callIdentity = std::nullopt);

}  // namespace tesk
