#pragma once

// Keeps a file's flush to the device on its way while the file is being
// written, one after the other, so that the device writes out what it was
// handed while more comes, rather than all of it in the final sync. Where a
// sync at the end is required anyway, this costs no durability and spares
// most of that sync's wait: on a virtual machine a flush makes the host
// write everything the guest handed it since the last one.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tesk::platform {

class SyncBehind {
public:
    // Flushes through a description of its own of the file `fd` names, so
    // that none of its results is taken from the caller's; `fd` stays the
    // caller's. A file that cannot be opened again is simply not flushed.
    explicit SyncBehind(int fd);
    // Stops; waits for a flush under way.
    ~SyncBehind();
    SyncBehind(const SyncBehind&) = delete;
    SyncBehind& operator=(const SyncBehind&) = delete;

    // Stops after at least one flush, and gives the error number of the
    // first failed flush, 0 when none failed. A failed flush may mean that written data never reached
    // the device, and the kernel reports such a failure only once, here: a
    // caller must fail its file for it, whatever its own final sync says.
    int finish();

    // Test hook, off by default: consulted before each flush; a non-zero
    // result is taken as that flush's error number.
    static void setFailureForTesting(std::function<int()> failure);

private:
    void work();

    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    int error_ = 0;
    std::thread thread_;
};

}  // namespace tesk::platform
