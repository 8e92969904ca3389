#pragma once

// Runs a host tool to completion and hands back its exit status and both
// output streams. The tool is named by its file path (never searched for),
// inherits stdin and the environment, and starts with the default actions
// for the signals our programs ignore or handle and with nothing blocked.

#include <cstdint>
#include <string>
#include <vector>

namespace tesk {

class ProcessRunner {
public:
    struct Result {
        int32_t status = 0;  // exit status; 128 + signal number when killed by a signal
        std::string out;     // empty when the output is not UTF-8
        std::string err;     // the same for the error stream
    };

    // Throws std::system_error when the tool cannot be started or its exit
    // status cannot be had.
    static Result run(const std::string& executablePath, const std::vector<std::string>& args);
};

}  // namespace tesk
