/*
 * Waits on a condition variable for a caller that already holds its lock.
 */
#include "RunVZ/VM/MainThread.hpp"

namespace tesk::runvz::detail {

bool waitOrGiveUp(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::function<bool()>& ready,
                  const std::function<bool()>& giveUp) {
    if (!giveUp) {
        cv.wait(lock, ready);
        return true;
    }
    // ready is tested before giveUp, so a finished result wins over an expired deadline.
    while (!ready()) {
        if (giveUp()) return false;
        cv.wait_for(lock, std::chrono::milliseconds(20), ready);
    }
    return true;
}

}  // namespace tesk::runvz::detail
