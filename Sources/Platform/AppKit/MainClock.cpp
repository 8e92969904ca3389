/*
 * Runs delayed tasks on the main queue through a replaceable clock kept in one mutex-guarded slot.
 * The system clock hands the delay to the queue itself, while the manual one stores tasks with a
 * due time and posts them once advance() has moved its time far enough.
 */
#include "Platform/AppKit/MainClock.hpp"

#include <algorithm>

#include "Platform/Dispatch/Dispatch.hpp"

namespace tesk::platform {

namespace {

class SystemMainClock : public MainClock {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> task) override {
        DispatchQueue::main().asyncAfter(delay, std::move(task));
    }
};

std::mutex gClockMutex;
std::shared_ptr<MainClock>& clockSlot() {
    // Allocated once and not freed, so the slot still works for code that runs during static
    // destruction.
    static auto* slot = new std::shared_ptr<MainClock>(std::make_shared<SystemMainClock>());
    return *slot;
}

}  // namespace

MainClock& MainClock::current() {
    std::lock_guard lock(gClockMutex);
    return *clockSlot();
}

void MainClock::setCurrent(std::shared_ptr<MainClock> clock) {
    std::lock_guard lock(gClockMutex);
    clockSlot() = clock ? std::move(clock) : std::make_shared<SystemMainClock>();
}

void ManualMainClock::after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    timers_.push_back({now_ + delay, sequence_++, std::move(task)});
}

// A task is due when its time is reached: after(100 ms) at time 0 stays put through advance(99)
// and is posted by a further advance(1). Posting waits until the lock is released.
void ManualMainClock::advance(std::chrono::milliseconds step) {
    std::vector<Timer> due;
    {
        std::lock_guard lock(mutex_);
        now_ += step;
        auto split = std::stable_partition(timers_.begin(), timers_.end(),
                                           [this](const Timer& t) { return t.due > now_; });
        std::move(split, timers_.end(), std::back_inserter(due));
        timers_.erase(split, timers_.end());
    }
    // Equal due times fall back to the sequence number, which keeps the order of the after()
    // calls.
    std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
    });
    for (auto& t : due) DispatchQueue::main().async(std::move(t.task));
}

size_t ManualMainClock::pendingCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace tesk::platform
