#pragma once

// Progress of one streaming call, sent through one writer at a time and at
// most once per interval; the final value (current reaching total) is always
// sent, and finish() sends a value that was held back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "TeskEngineAPI/ResponseStreamWriter.hpp"
#include "TeskEngineAPI/ServerCallContext.hpp"

namespace tesk::server {

template <class Response>
class ThrottledProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds defaultInterval{250};

    ThrottledProgress(ResponseStreamWriter<Response>& writer, std::function<bool()> isCancelled,
                      std::chrono::milliseconds interval = defaultInterval, Clock clock = nullptr)
        : writer_(writer), isCancelled_(std::move(isCancelled)), interval_(interval),
          clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

    ThrottledProgress(ResponseStreamWriter<Response>& writer, const ServerCallContext& call)
        : ThrottledProgress(writer, [&call] { return call.isCancelled(); }) {}

    // Called by the transfer, possibly from several threads. Throws
    // TaskCancellationError once the client has gone, so the transfer stops.
    void report(int64_t current, int64_t total) {
        if (isCancelled_ && isCancelled_()) throw TaskCancellationError();
        std::lock_guard lock(mutex_);
        auto now = clock_();
        bool final = total > 0 && current >= total;
        if (final || !lastSent_ || now - *lastSent_ >= interval_) {
            sendLocked(current, total, now);
        } else {
            pending_ = {current, total};
        }
    }

    // Sends the last value when it was held back.
    void finish() {
        std::lock_guard lock(mutex_);
        if (pending_) sendLocked(pending_->first, pending_->second, clock_());
    }

private:
    void sendLocked(int64_t current, int64_t total, std::chrono::steady_clock::time_point now) {
        pending_.reset();
        if (sent_ && sent_->first == current && sent_->second == total) return;
        Response response;
        response.set_current(current);
        response.set_total(total);
        writer_.send(response);
        sent_ = {current, total};
        lastSent_ = now;
    }

    ResponseStreamWriter<Response>& writer_;
    std::function<bool()> isCancelled_;
    std::chrono::milliseconds interval_;
    Clock clock_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastSent_;
    std::optional<std::pair<int64_t, int64_t>> pending_;
    std::optional<std::pair<int64_t, int64_t>> sent_;
};

}  // namespace tesk::server
