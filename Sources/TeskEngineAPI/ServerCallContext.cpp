/*
 * Holds one gRPC call's state: request headers are copied once at construction, trailers go to
 * gRPC and into a readable copy.
 */
#include "TeskEngineAPI/ServerCallContext.hpp"

#include "TeskEngineAPI/GRPCStatus.hpp"

namespace tesk {

std::atomic<int> ServerCallContext::running_{0};

ServerCallContext::ServerCallContext(grpc::ServerContext& context, std::string path)
    : context_(context), path_(std::move(path)) {
    // Paired with the destructor's decrement: two live contexts make callsRunning() return 2.
    running_.fetch_add(1);
    // gRPC's string views are not null-terminated, so each size must go with its pointer.
    for (const auto& [key, value] : context_.client_metadata()) {
        requestHeaders_.emplace(std::string(key.data(), key.size()),
                                std::string(value.data(), value.size()));
    }
}

ServerCallContext::~ServerCallContext() { running_.fetch_sub(1); }

int ServerCallContext::callsRunning() { return running_.load(); }

bool ServerCallContext::isCancelled() const {
    return context_.IsCancelled();
}

void ServerCallContext::addTrailingMetadata(const std::string& key, const std::string& value) {
    const std::string lower = lowercaseMetadataKey(key);
    // One lock covers both writes, keeping the copy in step with what gRPC got.
    std::lock_guard lock(mutex_);
    context_.AddTrailingMetadata(lower, value);
    trailers_.emplace(lower, value);
}

ServerCallContext::Metadata ServerCallContext::responseHeaders() const {
    std::lock_guard lock(mutex_);
    return responseHeaders_;
}

ServerCallContext::Metadata ServerCallContext::trailingMetadata() const {
    std::lock_guard lock(mutex_);
    return trailers_;
}

}  // namespace tesk
