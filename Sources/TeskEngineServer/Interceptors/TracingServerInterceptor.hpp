#pragma once

// Writes every part of a call, as it enters and leaves the server, to the
// server's log at trace level. At any other level nothing is formatted.

#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <string>

#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineAPI/ServerInterceptor.hpp"

namespace tesk::server {

struct TracingFormat {
    // The message as protocol-buffer JSON (debug text when that fails), with
    // the password of every registry credential left out.
    static std::string messageText(const google::protobuf::Message& message);
    static std::string headers(const std::multimap<std::string, std::string>& headers);
    static std::string status(const grpc::Status& status);
    static std::string messageMetadata(bool compress, bool flush);
};

// The lines of the interceptor, apart from the message types.
class TracingLog {
public:
    // The server's logger by default.
    explicit TracingLog(std::shared_ptr<Logger> logger = nullptr);
    bool enabled() const { return logger_ && logger_->enabled(LogLevel::trace); }

    void requestHeaders(const ServerCallContext& call) const;
    void requestMessage(const ServerCallContext& call, const google::protobuf::Message& message) const;
    void requestEnd(const ServerCallContext& call) const;
    void responseHeaders(const ServerCallContext& call) const;
    void responseMessage(const ServerCallContext& call, const google::protobuf::Message& message, bool compress,
                         bool flush) const;
    void responseEnd(const ServerCallContext& call, const grpc::Status& status) const;

private:
    std::shared_ptr<Logger> logger_;
};

template <typename Request, typename Response>
class TracingServerInterceptor final : public ServerInterceptor<Request, Response> {
public:
    explicit TracingServerInterceptor(std::shared_ptr<Logger> logger = nullptr) : log_(std::move(logger)) {}

    void receiveRequestHeaders(const ServerCallContext& call) override {
        if (log_.enabled()) log_.requestHeaders(call);
    }
    void receiveRequestMessage(const ServerCallContext& call, const Request& request) override {
        if (log_.enabled()) log_.requestMessage(call, request);
    }
    void receiveRequestEnd(const ServerCallContext& call) override {
        if (log_.enabled()) log_.requestEnd(call);
    }
    void sendResponseHeaders(const ServerCallContext& call) override {
        if (log_.enabled()) log_.responseHeaders(call);
    }
    void sendResponseMessage(const ServerCallContext& call, const Response& response, bool compress,
                             bool flush) override {
        if (log_.enabled()) log_.responseMessage(call, response, compress, flush);
    }
    void sendResponseEnd(const ServerCallContext& call, const grpc::Status& status) override {
        if (log_.enabled()) log_.responseEnd(call, status);
    }

private:
    TracingLog log_;
};

}  // namespace tesk::server
