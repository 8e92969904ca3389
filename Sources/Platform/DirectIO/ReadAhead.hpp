#pragma once

// Keeps the kernel reading a file ahead of a sequential reader, in windows
// far larger than its own readahead, so that a file that is not cached is
// read at the device's pace rather than one small request after another.

#include <cstdint>

namespace tesk::platform {

// A second description of the file `fd` names, for direct reads; -1 with
// errno set when the file (or the caller's identity) refuses it.
int openDirectReads(int fd);

class ReadAhead {
public:
    static constexpr uint64_t kDefaultWindow = 64u << 20;

    // `fd` stays the caller's. The reader starts at `start`.
    explicit ReadAhead(int fd, uint64_t start = 0, uint64_t window = kDefaultWindow);

    // The reader is about to read at `position`: asks for the next part of
    // the window once the reader has used up half of what was asked for.
    void reading(uint64_t position);

private:
    int fd_;
    uint64_t window_;
    uint64_t requested_ = 0;  // everything below this has been asked for
};

}  // namespace tesk::platform
