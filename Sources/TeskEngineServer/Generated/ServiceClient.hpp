#pragma once

// The plain client of one service: its channel and the call options applied to
// every call, which may be read and replaced from any thread. Calls go through
// stub() with a context from makeContext().

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api.grpc.pb.h"
#include "runvz.grpc.pb.h"

namespace tesk {

struct CallOptions {
    // No time limit when unset.
    std::optional<std::chrono::milliseconds> timeLimit;
    std::multimap<std::string, std::string> customMetadata;

    void apply(grpc::ClientContext& context) const {
        if (timeLimit) {
            context.set_deadline(std::chrono::system_clock::now() + *timeLimit);
        }
        for (const auto& [key, value] : customMetadata) {
            context.AddMetadata(key, value);
        }
    }
};

template <class Service>
class ServiceClient {
public:
    explicit ServiceClient(std::shared_ptr<grpc::Channel> channel, CallOptions defaultCallOptions = {})
        : channel_(std::move(channel)), stub_(Service::NewStub(channel_)),
          defaultCallOptions_(std::move(defaultCallOptions)) {}

    const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
    typename Service::Stub& stub() const { return *stub_; }

    CallOptions defaultCallOptions() const {
        std::lock_guard lock(mutex_);
        return defaultCallOptions_;
    }
    void setDefaultCallOptions(CallOptions options) {
        std::lock_guard lock(mutex_);
        defaultCallOptions_ = std::move(options);
    }

    // A context for one call, with the given options or else the defaults.
    std::unique_ptr<grpc::ClientContext> makeContext(const std::optional<CallOptions>& options = std::nullopt) const {
        auto context = std::make_unique<grpc::ClientContext>();
        (options ? *options : defaultCallOptions()).apply(*context);
        return context;
    }

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<typename Service::Stub> stub_;
    mutable std::mutex mutex_;
    CallOptions defaultCallOptions_;
};

using SystemServiceClient = ServiceClient<::SystemService>;
using ImageServiceClient = ServiceClient<::ImageService>;
using VirtualMachineServiceClient = ServiceClient<::VirtualMachineService>;
using VirtualMachineRegistrationServiceClient = ServiceClient<::VirtualMachineRegistrationService>;
using RunVZServiceClient = ServiceClient<::RunVZService>;

}  // namespace tesk
