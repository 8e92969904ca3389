/*
 * Identifies the main thread on Linux by its thread id equalling the process id, and aborts with
 * the caller's name on a violation.
 */
#include "Platform/AppKit/MainThread.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace tesk::platform {

bool isMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

void mainThreadViolation(const char* function) {
    std::fprintf(stderr, "Main thread checker: %s called on a background thread\n", function);
    std::abort();
}

}  // namespace tesk::platform
