#pragma once

// The opener of the lock files that every user of a store shares, files
// that hold nothing but their lock: the image cache's ".cache.lock" and the
// machine staging's "<name>.lock". A lock is the process's own: the file is
// opened as the process and read-only (flock needs no write access), so
// that a lock file made by any user of a store serves every process of
// root's and the file's own user alike. A missing file is made with `mode`
// set exactly (a umask takes no bits of it) and given to the user the
// calling thread works as, so that what a machine user's call makes is that
// user's. Never follows a link, never blocks on a FIFO, takes only a
// regular file.
// Identity: stepping out (ActingAsProcess) for the open; a file it makes is
// handed to the calling thread's identity.
//
// The other locks are opened where their own rules are:
//   VM/ConfigLock          the runner's lock on its machine's config.json,
//                          the record itself, opened read-write for the
//                          record lock beside the flock (MachineStore probes
//                          it);
//   ImageBundle::Lock      a pull's lock on the staging file it writes
//                          through the same descriptor;
//   Archive/ImportStaging  an import's locks in tmp/, the process's alone,
//                          made under a fresh name and exchanged into place;
//   StagedBundle           the look at a staging lock that must not make it;
//   directories and partial files locked through the descriptor that
//   holds them (content in use, push caches, staged images, a partial
//   export, the private directory of a socket), and the stand-ins' own
//   locks below the core.

#include <sys/types.h>

#include <exception>
#include <string>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk {

struct OpenedLockFile {
    FileDescriptor fd;
    bool created = false;
};

// Throws std::filesystem::filesystem_error naming dir / name.
OpenedLockFile openLockFile(const CheckedDirectory& dir, const std::string& name, mode_t mode);

// "<path>: <reason>" of a failure of openLockFile, for the messages of the
// lock's users.
std::string lockFileFailure(const std::exception& error);

}  // namespace tesk
