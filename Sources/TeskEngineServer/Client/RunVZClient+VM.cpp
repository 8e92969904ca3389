/*
 * Finds a machine's runner socket through the MachineStore and opens a client on it. A missing
 * socket is nullopt from existingSocketPath and a noSocketFound error from forVM.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineServer/Client/RunVZClient.hpp"

namespace tesk::server {

std::optional<std::string> RunVZClient::existingSocketPath(const MachineStore& machines, const std::string& vmName) {
    std::string path;
    try {
        path = machines.getExistingSocketPath(vmName);
    } catch (const VMUtilError&) {
        return std::nullopt;
    }
    // For root, the path itself must be a socket: lstat does not follow links, so even a symbolic
    // link to a socket gives nullopt.
    if (::geteuid() == 0) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    }
    return path;
}

std::unique_ptr<RunVZClient> RunVZClient::forVM(const MachineStore& machines, const std::string& vmName,
                                                Timeouts timeouts, uid_t runnerUser) {
    auto path = existingSocketPath(machines, vmName);
    if (!path) throw VMUtilError(VMUtilError::Kind::noSocketFound);
    return std::make_unique<RunVZClient>(*path, timeouts, runnerUser);
}

}  // namespace tesk::server
