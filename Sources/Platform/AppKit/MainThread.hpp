#pragma once

// The process's main thread, where every window, view and piece of window
// state lives. Debug builds stop at once when such state is touched from
// another thread, so a stray write from a worker is caught where it happens.

#include <cstdio>
#include <cstdlib>

namespace tesk::platform {

bool isMainThread();

[[noreturn]] void mainThreadViolation(const char* function);

}  // namespace tesk::platform

#ifdef NDEBUG
#define TESK_ASSERT_MAIN_THREAD() ((void)0)
#else
#define TESK_ASSERT_MAIN_THREAD() \
    (::tesk::platform::isMainThread() ? (void)0 : ::tesk::platform::mainThreadViolation(__func__))
#endif
