#pragma once

// An owning, move-only file descriptor: closes what it holds when it goes,
// so early returns and exceptions cannot leak descriptors.

#include <utility>

namespace tesk {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (errors ignored) and takes fd instead.
    void reset(int fd = -1) noexcept;
    // Closes now and reports what close(2) said: 0, or -1 with errno set.
    // For writers, whose last error may only show up here.
    int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace tesk
