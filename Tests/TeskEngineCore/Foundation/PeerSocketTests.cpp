// A connection is kept only when the kernel names a trusted user as the one
// listening, and a server that never accepts holds the caller only for the
// connect limit.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PeerSocket.hpp"

namespace tesk {
namespace {

// A socket listening at the path with the given queue length; it never
// accepts.
FileDescriptor listening(const std::string& path, int backlog) {
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated; a longer path
    // would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    // Listening is enough for a client to connect: the kernel completes the connection and queues
    // it, so these tests need no thread that accepts.
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
}

// Turns the exception into a value the tests can inspect: nullopt means the connection was made,
// and its descriptor is closed on return. An exception of another type passes through and fails
// the test.
std::optional<PeerSocketError> failureOf(const std::string& path, const std::vector<uid_t>& trusted,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    try {
        FileDescriptor fd = connectToTrustedPeer(path, trusted, limit);
        EXPECT_TRUE(fd);
        return std::nullopt;
    } catch (const PeerSocketError& error) {
        return error;
    }
}

// The test process is both server and client, so the uid the kernel reports for the peer is its
// own effective uid. The lists of accepted uids are varied around that.
TEST(PeerSocket, KeepsOnlyAConnectionToATrustedUser) {
    test::TempDir dir("tesk-peer");
    const std::string socket = (dir / "server.sock").string();
    FileDescriptor server = listening(socket, 16);
    const uid_t own = ::geteuid();

    EXPECT_FALSE(failureOf(socket, {own}));
    // A match anywhere in the list is enough, not only in first place.
    EXPECT_FALSE(failureOf(socket, {own + 7, own}));

    auto refused = failureOf(socket, {own + 1});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, PeerSocketError::Kind::untrustedPeer);
    EXPECT_EQ(refused->peerUid, own);
    EXPECT_EQ(refused->errorMessage(),
              "the socket " + socket + " is served by uid " + std::to_string(own) + ", which is not trusted");
    // An empty list accepts nobody; it does not mean that the check is off.
    auto none = failureOf(socket, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, PeerSocketError::Kind::untrustedPeer);
}

TEST(PeerSocket, NamesWhyItCannotConnect) {
    test::TempDir dir("tesk-peer");
    // Closing a bound socket leaves its file behind. The path therefore exists, but connecting is
    // refused, as after a server that has died.
    const std::string stale = (dir / "stale.sock").string();
    { FileDescriptor gone = listening(stale, 1); }
    test::writeFile(dir / "plain", "x");
    struct Case {
        const char* what;
        std::string path;
        int err;
        std::string message;  // empty: "cannot connect to <path>: <the errno's text>"
    };
    // A Unix socket address holds 108 bytes of path on Linux, so a name of 120 characters is too
    // long wherever the temporary directory lies. The empty path has its own message, as there is
    // no path to name.
    const Case cases[] = {
        {"no file", (dir / "missing.sock").string(), ENOENT, ""},
        {"a socket nobody listens on", stale, ECONNREFUSED, ""},
        {"a plain file", (dir / "plain").string(), ECONNREFUSED, ""},
        {"no path", "", ENOENT, "cannot connect: the socket path is empty"},
        {"a path too long for an address", (dir / std::string(120, 'x')).string(), ENAMETOOLONG, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto failure = failureOf(c.path, {::geteuid()});
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, PeerSocketError::Kind::cannotConnect);
        EXPECT_EQ(failure->err, c.err);
        EXPECT_EQ(failure->socketPath, c.path);
        EXPECT_EQ(failure->errorMessage(), c.message.empty()
                                               ? "cannot connect to " + c.path + ": " + std::strerror(c.err)
                                               : c.message);
    }
}

TEST(PeerSocket, AServerThatNeverAcceptsHoldsTheCallerOnlyForTheLimit) {
    test::TempDir dir("tesk-peer");
    const std::string socket = (dir / "full.sock").string();
    FileDescriptor server = listening(socket, 0);
    // The queue holds one connection that is never accepted; the next waits.
    std::vector<FileDescriptor> held;
    std::optional<PeerSocketError> failure;
    // Four tries are more than the queue should take, and the bound ends the loop even if none
    // fails. The limit of 50 ms keeps the waiting try short.
    for (int i = 0; i < 4 && !failure; ++i) {
        try {
            held.push_back(connectToTrustedPeer(socket, {::geteuid()}, std::chrono::milliseconds(50)));
        } catch (const PeerSocketError& error) {
            failure = error;
        }
    }
    ASSERT_TRUE(failure) << "the full queue took every connection";
    EXPECT_EQ(failure->kind, PeerSocketError::Kind::cannotConnect);
    // Running out of time is reported with EAGAIN, under the same kind as the other failures to
    // connect.
    EXPECT_EQ(failure->err, EAGAIN);
}

}  // namespace
}  // namespace tesk
