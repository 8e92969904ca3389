#pragma once

// Messages for the user on standard error that never fail the caller: a
// write that cannot be done (a closed or full stream) is dropped, since an
// error message has nowhere else to go.

#include <string>

namespace tesk {

// A text output target on a file descriptor, standard error by default.
struct StandardErrorOutputStream {
    int stderrFd = 2;
    void write(const std::string& text) const;
};

// The message and a line end on standard error.
void printError(const std::string& message);

}  // namespace tesk
