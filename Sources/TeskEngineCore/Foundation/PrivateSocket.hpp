#pragma once

// A listening Unix socket that becomes reachable at its path only once it
// has its final mode and owner, and that its maker never reaches through a
// name another user could bend.
//
// The directory the socket lies in may be writable by others (a root
// server's run/ is its machine user's group's): whatever lies there by name
// may be renamed away and replaced by a link between two steps. So the
// socket's directory is opened once; a private directory is made beside the
// socket (or, when others may write there, in the directory above, when that
// one is this user's alone and on the same file system) and held by its
// descriptor; the socket is bound through that descriptor
// (/proc/self/fd/<n>/), given its mode and owner there, and renamed into
// place from the held descriptors. Nothing is done by the public name after
// that but the identity-checked removal at shutdown.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"

namespace tesk {

class PrivateSocket {
public:
    // Opens the directory the socket path lies in (the working directory
    // for a bare name), walked as a named place. Throws std::system_error
    // for an empty path, a path that names a directory, one too long for a
    // socket address, or a directory that cannot be opened.
    explicit PrivateSocket(std::filesystem::path socketPath);
    // Before publish: removes the private directory and what is in it.
    ~PrivateSocket();
    PrivateSocket(const PrivateSocket&) = delete;
    PrivateSocket& operator=(const PrivateSocket&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // What lay at the public name before the start.
    enum class Leftover { none, removed, notASocket };
    // Removes a socket file left at the path; anything else there (a file,
    // a directory, a link) stays. Throws std::system_error.
    Leftover removeLeftover() const;

    // Makes the private directory (only this user's) and returns the name
    // to bind and listen on inside it. Connections accepted on the socket
    // carry this name. It stays valid for as long as this object lives, so
    // this object must outlive the server that listens on it (gRPC looks
    // the name up again when it shuts down). Throws std::system_error.
    const std::string& makeListenPath();
    const std::string& listenPath() const { return listenPath_; }

    // Called with the private directory's descriptor and the socket's name
    // in it, to change the socket further before anyone can reach it.
    using Adjust = std::function<void(int directory, const char* name)>;
    // Gives the bound socket `mode`, lets `adjust` work on it, then renames
    // it to the public path, replacing whatever non-directory is there, and
    // removes the private directory. Throws std::system_error; whatever
    // `adjust` raises passes through.
    void publish(mode_t mode, const Adjust& adjust = {});

    // Removes the socket at the public path when it is still the one this
    // object published; anything else there stays. Never throws.
    void removeIfStillPublished() const noexcept;

private:
    struct Identity {
        dev_t device;
        ino_t inode;
        bool operator==(const Identity&) const = default;
    };
    void removePrivateDirectory() noexcept;

    std::filesystem::path socketPath_;
    std::string name_;
    CheckedDirectory parent_;
    // Where the private directory is made.
    CheckedDirectory holder_;
    CheckedDirectory private_;
    std::string privateName_;
    std::optional<Identity> privateIdentity_;
    std::string listenPath_;
    std::optional<Identity> published_;
};

}  // namespace tesk
