#pragma once

// Delayed work on the main queue, behind a clock that tests replace with a
// manual one, so "0.1 s later" is a step a test takes rather than a wait.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tesk::platform {

class MainClock {
public:
    virtual ~MainClock() = default;
    // Runs the task on the main queue once the delay has passed.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

    static MainClock& current();
    // Nullptr restores the system clock.
    static void setCurrent(std::shared_ptr<MainClock> clock);
};

// Time moves only through advance(); due tasks go to the main queue in the
// order they fall due.
class ManualMainClock : public MainClock {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> task) override;
    void advance(std::chrono::milliseconds step);
    size_t pendingCount() const;

private:
    struct Timer {
        std::chrono::milliseconds due;
        uint64_t sequence;
        std::function<void()> task;
    };
    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    uint64_t sequence_ = 0;
    std::vector<Timer> timers_;
};

}  // namespace tesk::platform
