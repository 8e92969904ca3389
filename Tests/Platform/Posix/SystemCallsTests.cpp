/*
 * Checks that writeAll gets a whole payload through a pipe while signals keep hitting the writing
 * thread, and that it reports a descriptor it cannot write to. One thread writes, another collects
 * what arrives, and the test's own thread sends signals until the write is done.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Posix/SystemCalls.hpp"
#include "Support/InterruptingSignal.hpp"
#include "Support/RandomBytes.hpp"

namespace tesk::platform {
namespace {

// A writer whose writes signals keep cutting short, or failing with EINTR
// before a byte went, still delivers every byte in order.
TEST(PlatformSystemCalls, WriteAllDeliversEveryByteThroughInterruptedAndShortWrites) {
    test::InterruptingSignal interrupting;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // 4 MiB is far more than a pipe holds by default, so the writer blocks again and again and
    // signals catch it in the middle of a write.
    const auto bytes = test::randomBytes(4 << 20);
    const std::string payload(bytes.begin(), bytes.end());

    std::atomic<bool> done{false};
    bool wrote = false;
    std::thread writer([&] {
        wrote = writeAll(fds[1], payload);
        done = true;
    });
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = retryOnInterrupt([&] { return ::read(fds[0], buffer, sizeof buffer); })) > 0;)
            received.append(buffer, size_t(n));
    });
    while (!done) {
        test::InterruptingSignal::send(writer);
        std::this_thread::yield();
    }
    writer.join();
    ::close(fds[1]);
    // The reader's loop ends only at end of file, which needs the write end closed first.
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(received == payload) << "received " << received.size() << " of " << payload.size() << " bytes";

    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    errno = 0;
    EXPECT_FALSE(writeAll(readOnly, "x"));
    EXPECT_EQ(errno, EBADF);
    ::close(readOnly);
}

}  // namespace
}  // namespace tesk::platform
