#pragma once

// Turns the client's cancellation of a call into the cancellation token and
// stop token that the long operations of the image store observe, so that a
// transfer stops (and releases its locks) soon after the client goes away.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineAPI/ServerCallContext.hpp"

namespace tesk::server {

class CallCancellation {
public:
    explicit CallCancellation(const ServerCallContext& call,
                              std::chrono::milliseconds pollInterval = std::chrono::milliseconds(20));
    ~CallCancellation();
    CallCancellation(const CallCancellation&) = delete;
    CallCancellation& operator=(const CallCancellation&) = delete;

    std::shared_ptr<const CancellationToken> token() const { return token_; }
    std::stop_token stopToken() const { return stopSource_.get_token(); }
    bool isCancelled() const { return token_->isCancelled() || call_.isCancelled(); }

private:
    const ServerCallContext& call_;
    std::shared_ptr<CancellationToken> token_ = std::make_shared<CancellationToken>();
    std::stop_source stopSource_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace tesk::server
