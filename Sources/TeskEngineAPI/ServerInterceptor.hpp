#pragma once

// Interceptors: objects that see the request headers, messages, status and
// end of one call, made afresh for each call by a provider's factory.

#include <memory>
#include <vector>

#include <grpcpp/support/status.h>

#include "TeskEngineAPI/ServerCallContext.hpp"

namespace tesk {

// Sees every part of one call of one method, in order; parts pass on
// unchanged. A new interceptor is made for every call.
template <class Request, class Response>
class ServerInterceptor {
public:
    virtual ~ServerInterceptor() = default;

    virtual void receiveRequestHeaders(const ServerCallContext& /*call*/) {}
    virtual void receiveRequestMessage(const ServerCallContext& /*call*/, const Request& /*request*/) {}
    virtual void receiveRequestEnd(const ServerCallContext& /*call*/) {}

    virtual void sendResponseHeaders(const ServerCallContext& /*call*/) {}
    virtual void sendResponseMessage(const ServerCallContext& /*call*/, const Response& /*response*/,
                                     bool /*compress*/, bool /*flush*/) {}
    virtual void sendResponseEnd(const ServerCallContext& /*call*/, const grpc::Status& /*status*/) {}
};

// The interceptors of one call, run in list order.
template <class Request, class Response>
using ServerInterceptors = std::vector<std::shared_ptr<ServerInterceptor<Request, Response>>>;

}  // namespace tesk
