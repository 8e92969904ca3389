#pragma once

// The error-reporting client's life in a process: started by each program's
// entry when an endpoint is set, flushed and closed before it exits. None of
// these fails; a client that cannot send drops its reports.

#include <chrono>
#include <string>

namespace tesk {

class SentryConfig {
public:
    // Starts the error-reporting client for the endpoint, with the environment
    // name, tags and debug setting taken from the environment at this moment.
    static void configure(const std::string& dsn);
    // Waits until queued reports are sent, at most the limit (the runner
    // gives it 2 seconds before it exits after a failure).
    static bool flush(std::chrono::milliseconds limit);
    // Sends what is queued (up to 2 seconds) and stops the client.
    static void close();
};

}  // namespace tesk
