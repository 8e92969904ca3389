#pragma once

// A connection to a Unix socket that is trusted by the credentials the kernel
// reports for the process serving it (SO_PEERCRED), never by its path: a
// directory that others may write in lets them rename a socket and bind
// their own in its place.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class PeerSocketError : public TeskEngineError {
public:
    enum class Kind {
        cannotConnect,  // connect(2) failed; `err` says why
        untrustedPeer,  // the socket is served by `peerUid`, not by a trusted user
    };
    static PeerSocketError cannotConnect(std::string path, int err) {
        return PeerSocketError(Kind::cannotConnect, std::move(path), err, 0);
    }
    static PeerSocketError untrustedPeer(std::string path, uid_t peerUid) {
        return PeerSocketError(Kind::untrustedPeer, std::move(path), 0, peerUid);
    }
    std::string errorMessage() const override;

    Kind kind;
    std::string socketPath;
    int err = 0;
    uid_t peerUid = 0;

private:
    PeerSocketError(Kind kind, std::string path, int err, uid_t peerUid)
        : kind(kind), socketPath(std::move(path)), err(err), peerUid(peerUid) {}
};

// Connects a close-on-exec stream socket to the path and returns it once the
// kernel reports the listening process's effective user as one of
// `trustedUsers`; throws PeerSocketError before anything is sent otherwise.
// A server whose queue of pending connections is full is waited for at most
// `connectLimit`. The connect runs under the calling thread's file-system
// identity, so the socket's mode decides as for any other file.
FileDescriptor connectToTrustedPeer(const std::string& socketPath, const std::vector<uid_t>& trustedUsers,
                                    std::chrono::milliseconds connectLimit = std::chrono::seconds(5));

}  // namespace tesk
