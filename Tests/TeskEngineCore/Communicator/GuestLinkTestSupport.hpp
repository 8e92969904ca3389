#pragma once

// The guest's side of a console channel in tests: writes into the channel's
// guest-to-host pipe and waits until the channel has taken the bytes in,
// reads what the host sent, and records the messages handed over.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Communicator/Communicator.hpp"

namespace tesk::guestlinktest {

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    void advance(std::chrono::milliseconds by) const { *now += by; }
    std::function<std::chrono::steady_clock::time_point()> function() const {
        auto shared = now;
        return [shared] { return *shared; };
    }
};

class GuestSide {
public:
    explicit GuestSide(std::shared_ptr<Communicator> channel, bool record = true) : channel(std::move(channel)) {
        if (record) {
            this->channel->onMessageReceived([this](const PipeActionResult& result) {
                std::lock_guard lock(mutex_);
                received_.push_back(result);
            });
        }
    }

    // Writes the bytes and waits until the channel has handled them all.
    void write(const std::string& bytes) {
        std::size_t target = channel->bytesRead() + bytes.size();
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(channel->pipeInHandleForWriting(), bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
        ASSERT_TRUE(test::eventually([&] { return channel->bytesRead() >= target; }, std::chrono::seconds(10)));
    }

    // Everything the host has sent so far.
    std::string readSent() {
        EXPECT_TRUE(channel->flushSends(std::chrono::seconds(10)));
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd fd{channel->pipeOutHandleForReading(), POLLIN, 0};
            if (::poll(&fd, 1, 0) <= 0) break;
            ssize_t n = ::read(channel->pipeOutHandleForReading(), buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    std::vector<PipeActionResult> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::shared_ptr<Communicator> channel;

private:
    mutable std::mutex mutex_;
    std::vector<PipeActionResult> received_;
};

inline std::string message(const std::string& type, const std::string& text) {
    return "{\"type\":\"" + type + "\",\"message\":\"" + text + "\"}";
}

}  // namespace tesk::guestlinktest
