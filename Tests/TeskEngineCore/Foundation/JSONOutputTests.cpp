/*
 * Runs the JSON writer against pipes to see the exact bytes it sends, and what happens when
 * encoding or writing fails. An encoding failure is reported on standard output, while a failed
 * write is thrown to the caller.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/JSONOutput.hpp"

namespace tesk {
namespace {

TEST(JSONOutput, EncodeWriteJSONEscapesSlashesWithoutNewline) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    encodeWriteJSON(fds[1], nlohmann::json{{"path", "/a/b"}, {"n", 1}});
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    ASSERT_GT(n, 0);
    std::string text(buf, static_cast<size_t>(n));
    EXPECT_EQ(nlohmann::json::parse(text), (nlohmann::json{{"path", "/a/b"}, {"n", 1}}));
    // Parsing turns \/ back into /, so the escape can be seen only in the raw text.
    EXPECT_NE(text.find(R"("\/a\/b")"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
}

TEST(JSONOutput, EncodingFailureWritesNothingAndReportsOnStdout) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The write end stays open, so a blocking read of the empty pipe would hang; this way it
    // returns -1.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    testing::internal::CaptureStdout();
    encodeWriteJSON(fds[1], nlohmann::json{{"bad", std::string("\xff\xfe")}});
    std::string printed = testing::internal::GetCapturedStdout();
    char buf[16];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(printed.rfind("Error writing result: ", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');
}

TEST(JSONOutput, AWriteThatFailsIsRaised) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    // Fills the pipe until write returns -1, so that the record below finds no room.
    while (write(fds[1], block.data(), block.size()) > 0) {
    }
    try {
        encodeWriteJSON(fds[1], nlohmann::json{{"n", 1}});
        ADD_FAILURE() << "a full pipe took the record";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace tesk
