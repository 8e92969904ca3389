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
// - A link in any component, the last one included, is followed only when
//   it is root's or the process's effective user's; what it names is walked
//   the same way. Any other link fails the walk with ELOOP, and so does a
//   walk that would follow more than maxLinks links.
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

#include <filesystem>
#include <string>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk::NamedPlace {

// Links followed in one walk before it fails with ELOOP (the kernel's own
// bound on a path lookup).
inline constexpr int maxLinks = 40;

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
Entry entry(const std::filesystem::path& named, bool createParents = false) noexcept;

// The regular file named, through the project's one opener of such files
// (openBundleFileAt: no link, no FIFO, no other kind of file, and as root no
// file another user could have linked in; on a thread that works as another
// user the kernel judges that user's rights instead) with the access mode of
// `flags`;
// with O_CREAT it is made (O_EXCL, `mode`) when missing. Invalid with errno
// set: EISDIR for a directory, EINVAL for any other kind of file.
FileDescriptor openFile(const std::filesystem::path& named, int flags, mode_t mode = 0644) noexcept;

}  // namespace tesk::NamedPlace
