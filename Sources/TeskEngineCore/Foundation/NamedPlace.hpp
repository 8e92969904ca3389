#pragma once

// A place a caller names on the command line or in a request (an export's
// destination, an import's source, a restore image, a log file), reached by
// a walk that no other user can bend.
//
// A root process opening such a name by path follows every link on the way:
// a link the machine user made in a directory of its own above the named
// place would lead root's work into a place of root's that the user cannot
// reach. So the name is walked one component at a time, from "/" (or from
// the working directory for a relative name), each component opened from
// the descriptor of the one before, never by a path looked up again.
//
// Contract:
// - In a root process, or on a thread that works for another user, a link in
//   any component, the last one included, is followed only when it is
//   root's or the process's effective user's; what it names is walked the
//   same way. Any other link fails the walk with anotherUsersLink. A walk
//   that would follow more than maxLinks links fails with ELOOP.
// - Any other process opens as the kernel lets it: links of any owner are
//   followed, and openFile and openDirectory open the name by its path (a
//   FIFO or /dev/stderr included), refusing only a directory as a file.
// - ".." goes to the parent of the directory reached so far, as the kernel
//   does (through a link: the parent of the link's target).
// - With `create`, a missing directory component is made (mkdirat on the
//   descriptor held, mode 0755 before the umask) and then opened the same
//   way; a component made meanwhile by someone else is walked as found.
// - The walk runs under the calling thread's file-system identity: as a
//   machine user inside an ActingAs scope, the kernel's checks are that
//   user's, and only the links are judged by the process's own user.
// - Failures return an invalid descriptor with errno set (ENOENT, ENOTDIR,
//   EACCES, ELOOP, ...); nothing throws.

#include <sys/types.h>

#include <cerrno>

#include <filesystem>
#include <string>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk::NamedPlace {

// Links followed in one walk before it fails with ELOOP (the kernel's own
// bound on a path lookup).
inline constexpr int maxLinks = 40;

// The errno of a walk refused at a link of another user, told apart from a
// loop (ELOOP); no call on the walk's way fails with it.
inline constexpr int anotherUsersLink = ENOLINK;

// The directory named, opened for reading (O_RDONLY | O_DIRECTORY).
FileDescriptor openDirectory(const std::filesystem::path& named, bool create = false) noexcept;

// Where the name's last component lies: its directory (opened O_PATH, a base
// for *at calls) and its name there, which is no link: a link at the end is
// followed, as above, to what it names. The name may be missing there; it is
// "." when the name ends in a directory ("/", "x/", "x/..").
struct Entry {
    FileDescriptor dir;
    std::string name;
};
// Invalid `dir` with errno set on failure. With `createParents`, the
// directories above the last component are made as for openDirectory.
// Without `followLastLink` a link at the end is not followed: `name` is the
// link itself.
Entry entry(const std::filesystem::path& named, bool createParents = false, bool followLastLink = true) noexcept;

// The regular file named, through the project's one opener of such files
// (openBundleFileAt: no link, no FIFO, no other kind of file, and as root no
// file another user could have linked in; on a thread that works as another
// user the kernel judges that user's rights instead) with the access mode of
// `flags`;
// with O_CREAT it is made (O_EXCL, `mode`) when missing. Invalid with errno
// set: EISDIR for a directory, EINVAL for any other kind of file.
FileDescriptor openFile(const std::filesystem::path& named, int flags, mode_t mode = 0644) noexcept;

// A log file at `name` of a directory a walk reached: a regular file with a
// single link, whatever its owner (a log root handed to the machine user is
// still root's to write), never through a link, never a FIFO. With O_CREAT
// it is made (O_EXCL, `mode`). Invalid with errno set: ELOOP for a link,
// EISDIR, EINVAL for any other kind of file, EMLINK for more than one link.
FileDescriptor openLogAt(int dirFd, const std::string& name, int flags, mode_t mode = 0666) noexcept;

// Why a place was refused by the rules above, for a failure's errno
// ("it is reached through a link of another user"); empty for an errno that
// is no refusal (ENOENT, EACCES, ...).
std::string whyRefused(int err);

}  // namespace tesk::NamedPlace
