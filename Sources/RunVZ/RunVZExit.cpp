#include "RunVZ/RunVZExit.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Sentry/SentryConfig.hpp"

namespace tesk::runvz {

void RunVZExit::exit(int status, bool flushErrorReports, const std::optional<std::string>& errorMessage) {
    static std::atomic<bool> exiting{false};
    if (exiting.exchange(true)) {
        for (;;) ::pause();
    }
    std::fflush(stdout);
    if (errorMessage) {
        // A closed standard error (the server that read it is gone) must not
        // keep the runner from leaving.
        tryWriteAll(STDERR_FILENO, "Error: " + *errorMessage + "\n");
    }
    if (flushErrorReports) SentryConfig::flush(std::chrono::seconds(2));
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace tesk::runvz
