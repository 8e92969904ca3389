#include "Platform/DirectIO/SyncBehind.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "Platform/Posix/RetryOnInterrupt.hpp"

namespace tesk::platform {

namespace {

// The pause between two flushes: long enough that an idle file costs
// nothing much, short enough that the device is rarely left waiting.
constexpr std::chrono::milliseconds kPause{5};

std::mutex hookMutex;
std::function<int()> failureHook;

int injectedFailure() {
    std::lock_guard<std::mutex> lock(hookMutex);
    return failureHook ? failureHook() : 0;
}

}  // namespace

void SyncBehind::setFailureForTesting(std::function<int()> failure) {
    std::lock_guard<std::mutex> lock(hookMutex);
    failureHook = std::move(failure);
}

SyncBehind::SyncBehind(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    fd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) thread_ = std::thread([this] { work(); });
}

SyncBehind::~SyncBehind() { finish(); }

int SyncBehind::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void SyncBehind::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    // At least one flush, even when the writer was done before this thread
    // ran: its verdict is the writer's to hear.
    for (bool first = true; first || !stopping_; first = false) {
        lock.unlock();
        int error = injectedFailure();
        if (error == 0) {
            const int rc = retryOnInterrupt([&] { return ::fdatasync(fd_); });
            error = rc == 0 ? 0 : errno;
        }
        lock.lock();
        // A file that cannot be flushed this way (EINVAL, EROFS) is left to
        // the final sync; any other failure is the caller's to report.
        if (error == EINVAL || error == EROFS) return;
        if (error != 0) {
            if (error_ == 0) error_ = error;
            return;
        }
        cv_.wait_for(lock, kPause, [&] { return stopping_; });
    }
}

}  // namespace tesk::platform
