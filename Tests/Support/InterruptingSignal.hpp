#pragma once

// SIGUSR1 with a handler installed without SA_RESTART while the object
// lives, so that the signal sent to a thread blocked in a call cuts the call
// short: EINTR when nothing moved yet, a short read or write otherwise. The
// old disposition comes back at the end.

#include <pthread.h>
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

namespace tesk::test {

class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        EXPECT_EQ(::sigaction(SIGUSR1, &action, &old_), 0);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

    static void send(std::thread& thread) { ::pthread_kill(thread.native_handle(), SIGUSR1); }

private:
    struct sigaction old_ {};
};

}  // namespace tesk::test
