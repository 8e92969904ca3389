/*
 * Opens a lock file by name inside a checked directory, making it when absent, and reports whether
 * this call made it; taking the lock is left to the caller. The work runs as the process, and a
 * new file is then given to the identity the thread came with.
 */
#include "TeskEngineCore/Foundation/LockFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

OpenedLockFile openLockFile(const CheckedDirectory& dir, const std::string& name, mode_t mode) {
    // Read before the switch below, after which the thread's identity is the process's.
    const FileSystemIdentity caller = FileSystemIdentity::current();
    ActingAsProcess own;
    // O_NONBLOCK keeps a FIFO under this name from stalling the open; the regular-file test then
    // refuses it.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // A file removed by its last holder between the tries is made again.
    for (int round = 0; round < 3; ++round) {
        FileDescriptor fd(::openat(dir.fd(), name.c_str(), flags));
        bool created = false;
        if (!fd && errno == ENOENT) {
            // With O_EXCL, success proves this call made the file; losing the race gives EEXIST,
            // and the next round opens the winner's file.
            fd.reset(::openat(dir.fd(), name.c_str(), flags | O_CREAT | O_EXCL, mode & 0777));
            if (!fd && errno == EEXIST) continue;
            if (!fd) throwErrno("cannot create", dir / name);
            created = true;
        }
        if (!fd) throwErrno("cannot open", dir / name);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throwErrno("cannot open", dir / name);
        if (!S_ISREG(st.st_mode)) throwErrno("cannot open", dir / name, EINVAL);
        if (created) {
            // The umask may have trimmed the mode: 0644 under 077 arrives as 0600.
            if (::fchmod(fd.get(), mode & 0777) != 0) throwErrno("cannot set the mode of", dir / name);
            if (caller.uid != st.st_uid && ::fchown(fd.get(), caller.uid, caller.gid) != 0)
                throwErrno("cannot hand over", dir / name);
        }
        return {std::move(fd), created};
    }
    throwErrno("cannot create", dir / name, EEXIST);
}

std::string lockFileFailure(const std::exception& error) {
    if (const auto* fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return fsError->path1().string() + ": " + fsError->code().message();
    return error.what();
}

}  // namespace tesk
