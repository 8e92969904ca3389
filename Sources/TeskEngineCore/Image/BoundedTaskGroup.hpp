#pragma once

// At most `limit` tasks at once, each on its own thread. The first failure
// cancels the group's token; start() and waitAll() throw it once the
// running tasks have ended. Destruction cancels and waits.

#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "TeskEngineCore/Foundation/CancellationToken.hpp"

namespace tesk {

class BoundedTaskGroup {
public:
    BoundedTaskGroup(int limit, std::shared_ptr<const CancellationToken> parent);
    ~BoundedTaskGroup();
    BoundedTaskGroup(const BoundedTaskGroup&) = delete;
    BoundedTaskGroup& operator=(const BoundedTaskGroup&) = delete;

    // Tasks check this token; cancelled on the first failure or by the parent.
    const std::shared_ptr<CancellationToken>& token() const { return token_; }

    // Waits for a free slot (rethrowing a failure seen meanwhile), then runs
    // the task on a new thread.
    void start(std::function<void()> task);
    // Runs the task only when a slot is free now; false otherwise. Rethrows
    // a failure seen meanwhile.
    bool tryStart(std::function<void()> task);
    // Waits for every task; rethrows the first failure.
    void waitAll();

private:
    void failAndDrain();  // cancels, waits for all, rethrows the first error
    void joinFinished();
    void launch(std::function<void()> task);  // with the mutex held and a slot free

    int limit_;
    std::shared_ptr<CancellationToken> token_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int running_ = 0;
    std::exception_ptr firstError_;
    std::list<std::thread> threads_;
    std::list<std::thread::id> finished_;
};

}  // namespace tesk
