#pragma once

// What a server-streaming operation writes its responses to; the dispatch
// layer's writer lets the call's interceptors see each response first.

#include <mutex>

#include <grpcpp/support/sync_stream.h>

#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineAPI/ServerInterceptor.hpp"

namespace tesk {

// The response stream of one server-streaming call. send() writes one response
// at once; it may be called from any thread (sends are serialised). A send
// after the client has gone throws TaskCancellationError.
template <class Response>
class ResponseStreamWriter {
public:
    virtual ~ResponseStreamWriter() = default;
    virtual void send(const Response& response) = 0;
};

namespace detail {

template <class Request, class Response>
class InterceptedStreamWriter final : public ResponseStreamWriter<Response> {
public:
    InterceptedStreamWriter(grpc::ServerWriter<Response>& writer, ServerCallContext& call,
                            const ServerInterceptors<Request, Response>& interceptors)
        : writer_(writer), call_(call), interceptors_(interceptors) {}

    void send(const Response& response) override {
        std::lock_guard lock(mutex_);
        if (!headersSent_) {
            headersSent_ = true;
            for (const auto& interceptor : interceptors_) {
                interceptor->sendResponseHeaders(call_);
            }
        }
        for (const auto& interceptor : interceptors_) {
            interceptor->sendResponseMessage(call_, response, false, true);
        }
        if (!writer_.Write(response)) {
            throw TaskCancellationError();
        }
    }

private:
    grpc::ServerWriter<Response>& writer_;
    ServerCallContext& call_;
    const ServerInterceptors<Request, Response>& interceptors_;
    std::mutex mutex_;
    bool headersSent_ = false;
};

}  // namespace detail
}  // namespace tesk
