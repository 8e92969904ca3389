#pragma once

// The runner's one way out. The first caller ends the process; any later
// caller (a second signal, a guest stop racing a Stop request) waits for that
// exit instead of running on. The process leaves with _exit, so no static
// destructor runs under gRPC's threads.

#include <optional>
#include <string>

namespace tesk::runvz {

struct RunVZExit {
    // Writes "Error: <message>" to standard error when a message is given,
    // flushes the error-reporting client (at most 2 seconds) when asked,
    // then ends the process with the status.
    [[noreturn]] static void exit(int status, bool flushErrorReports = false,
                                  const std::optional<std::string>& errorMessage = std::nullopt);
};

}  // namespace tesk::runvz
