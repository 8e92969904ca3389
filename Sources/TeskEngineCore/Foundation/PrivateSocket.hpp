#pragma once

// A listening Unix socket that becomes reachable at its path only once it
// has its final mode, whatever the process's umask: a client can never
// connect while the mode is still the one bind left.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace tesk {

// Calls `listen` with the path to bind and listen on: a name inside a fresh
// directory beside `socketPath` that only this user can enter. The socket is
// then given `mode` and renamed to `socketPath`, replacing whatever file is
// there. Where that private name would not fit a socket address, `listen`
// gets `socketPath` itself and binds it under a umask that leaves at most
// `mode`. Raises std::system_error; whatever `listen` raises passes through.
// No private directory is left behind either way.
void listenPrivatelyThenPublish(const std::filesystem::path& socketPath, mode_t mode,
                                const std::function<void(const std::string& listenPath)>& listen);

}  // namespace tesk
