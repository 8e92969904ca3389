/*
 * Opens a stream connection to a Unix socket under a time limit, then compares the uid the kernel
 * reports for the peer with the caller's list before the descriptor is handed out. A failing step
 * throws a PeerSocketError holding the path and either an errno or the uid, from which
 * errorMessage builds its text.
 */
#include "TeskEngineCore/Foundation/PeerSocket.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TeskEngineCore/Foundation/ErrnoText.hpp"

namespace tesk {

std::string PeerSocketError::errorMessage() const {
    switch (kind) {
        case Kind::cannotConnect:
            if (socketPath.empty()) return "cannot connect: the socket path is empty";
            return "cannot connect to " + socketPath + ": " + errnoText(err);
        case Kind::untrustedPeer:
            return "the socket " + socketPath + " is served by uid " + std::to_string(peerUid) +
                   ", which is not trusted";
    }
    // Reached only if kind holds a value outside the enum, since both cases return.
    return "cannot connect to " + socketPath;
}

FileDescriptor connectToTrustedPeer(const std::string& socketPath, const std::vector<uid_t>& trustedUsers,
                                    std::chrono::milliseconds connectLimit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An empty name would be an abstract socket's.
    if (socketPath.empty()) throw PeerSocketError::cannotConnect(socketPath, ENOENT);
    // The path must leave room for a terminating zero, which the zeroed address supplies: with a
    // 108-byte sun_path, 107 bytes fit.
    if (socketPath.size() >= sizeof(address.sun_path)) throw PeerSocketError::cannotConnect(socketPath, ENAMETOOLONG);
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw PeerSocketError::cannotConnect(socketPath, errno);
    // A Unix socket's connect waits for room in the server's queue for as
    // long as the send timeout allows: a server that never accepts holds no
    // caller for ever.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(connectLimit).count();
    // 1500 ms becomes 1 s and 500000 µs; a zero limit means no timeout.
    timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        throw PeerSocketError::cannotConnect(socketPath, errno);
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    // A queue still full when the limit runs out shows up as EAGAIN.
    if (rc != 0) throw PeerSocketError::cannotConnect(socketPath, errno);
    // Zero lifts the timeout, which would otherwise also cut short the caller's later sends.
    timeval none{};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);

    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        throw PeerSocketError::cannotConnect(socketPath, errno);
    }
    // A shorter answer could leave the uid at its initial 0, which would read as root.
    if (length != sizeof peer) throw PeerSocketError::cannotConnect(socketPath, EPROTO);
    // An empty list refuses every peer.
    if (std::find(trustedUsers.begin(), trustedUsers.end(), peer.uid) == trustedUsers.end()) {
        throw PeerSocketError::untrustedPeer(socketPath, peer.uid);
    }
    return fd;
}

}  // namespace tesk
