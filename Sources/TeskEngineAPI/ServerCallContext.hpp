#pragma once

// The state of one call on the server side, handed to every provider
// operation and interceptor.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <grpcpp/server_context.h>

namespace tesk {

// What a provider operation sees of its call: the method path, the request
// headers, cancellation by the client, and the metadata it sends back.
class ServerCallContext {
public:
    using Metadata = std::multimap<std::string, std::string>;

    ServerCallContext(grpc::ServerContext& context, std::string path);
    ~ServerCallContext();
    ServerCallContext(const ServerCallContext&) = delete;
    ServerCallContext& operator=(const ServerCallContext&) = delete;

    // Calls of this process whose operation has not returned yet.
    static int callsRunning();

    // "/Service/Method".
    const std::string& path() const { return path_; }
    const Metadata& requestHeaders() const { return requestHeaders_; }

    // True once the client has cancelled the call or gone away.
    bool isCancelled() const;

    // Keys are sent in lower case (the only form gRPC carries).
    void addTrailingMetadata(const std::string& key, const std::string& value);
    Metadata responseHeaders() const;
    Metadata trailingMetadata() const;

    grpc::ServerContext& grpcContext() { return context_; }

private:
    grpc::ServerContext& context_;
    std::string path_;
    Metadata requestHeaders_;
    mutable std::mutex mutex_;
    Metadata responseHeaders_;
    Metadata trailers_;
    static std::atomic<int> running_;
};

}  // namespace tesk
