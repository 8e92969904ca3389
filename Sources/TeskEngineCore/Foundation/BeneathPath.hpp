#pragma once

// Paths below a trusted directory, reached and changed through descriptors.
//
// A root server lets the machine user write in the image, temporary and data
// directories, so any directory below them may be swapped for a link between
// a check and a use. The one way in is a CheckedDirectory: the trusted top is
// opened by its path once (links above and at it are the operator's), and
// everything below is resolved from a descriptor, one component at a time
// or by the kernel with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS, never following
// a link and never leaving the tree. Every change (create, rename, unlink,
// remove a tree, hand over) then acts on a name relative to a checked
// descriptor, so a path is never looked up again.
//
// Contract:
// - A relative path given to these calls is read component by component:
//   empty and "." components are skipped; ".." or an absolute path fails
//   with EXDEV; a name of an entry is one component (not "", ".", "..", no
//   '/') or the call fails with EINVAL.
// - A component that is a link fails with ELOOP, one that is no directory
//   with ENOTDIR, a missing one with ENOENT.
// - Failures throw std::filesystem::filesystem_error (built by throwErrno)
//   naming the display path (the top's path joined with the relative path
//   up to the component that failed) and the errno; the display path is
//   for messages only and is never opened.
// - Nothing reads global configuration; ownership changes happen only in
//   handOver and in make with an owner.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk {

// Who receives what an operation made when a root server hands it over.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

class CheckedDirectory {
public:
    CheckedDirectory() = default;
    // Takes an open directory descriptor and the path it stands for.
    CheckedDirectory(FileDescriptor fd, std::filesystem::path path);

    CheckedDirectory(CheckedDirectory&&) noexcept = default;
    CheckedDirectory& operator=(CheckedDirectory&&) noexcept = default;

    // The trusted top, opened by path (links followed: they are above the
    // tree). Throws "cannot open directory".
    static CheckedDirectory openTop(const std::filesystem::path& path);
    // The same, nullopt when it does not exist.
    static std::optional<CheckedDirectory> openTopIfPresent(const std::filesystem::path& path);

    int fd() const noexcept { return fd_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }
    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
    // Another descriptor of the same directory.
    CheckedDirectory duplicate() const;

    // The directory at `relative` below this one. Throws as the contract says.
    CheckedDirectory open(const std::filesystem::path& relative) const;
    // The same, nullopt when a component is missing (ENOENT only).
    std::optional<CheckedDirectory> openIfPresent(const std::filesystem::path& relative) const;
    // Creates the missing components (mkdirat with mode, as umask allows)
    // and opens the last. With an owner, each component this call created is
    // handed to it through its descriptor. An existing link or file on the
    // way fails as open does.
    CheckedDirectory make(const std::filesystem::path& relative, mode_t mode = 0755,
                          const std::optional<Owner>& owner = std::nullopt) const;
    // As make, for a place whose contents are trusted later (a pull's
    // staging): every component must belong to `owner`. One of another user
    // (made first by someone who can write the directory above) is removed
    // with all below it, never following a link, and made again; still
    // another's then: EPERM. Each component gets `mode`, the last
    // `lastMode`, whatever the umask. (ProcessDirectory's makeOwned and
    // makeOwnedIn are the callers: the owner is the process.)
    CheckedDirectory makeOwned(const std::filesystem::path& relative, uid_t owner, mode_t mode,
                               mode_t lastMode) const;
    // Creates the directory `name`, which must not exist (EEXIST), and opens
    // it; for staging that must be this call's own.
    CheckedDirectory makeExclusive(const std::string& name, mode_t mode = 0700) const;

    // The entry `name` as it is (lstat); nullopt when it does not exist.
    std::optional<struct stat> status(const std::string& name) const;
    // The names in this directory, without "." and "..", in no order.
    std::vector<std::string> names() const;
    // The target of the link `name` (at most PATH_MAX bytes).
    std::string readLink(const std::string& name) const;

    // renameat2 of this directory's `name` to `toName` in `to` (flags:
    // RENAME_NOREPLACE, RENAME_EXCHANGE or 0).
    void rename(const std::string& name, const CheckedDirectory& to, const std::string& toName,
                unsigned flags = 0) const;
    // Exchanges `name` with `toName` of `to` (RENAME_EXCHANGE) and keeps
    // the exchange only when what comes out to `name` is `checked`, the
    // directory the caller opened there and checked (by device and inode;
    // held open, so its inode is not another's by then). Anything else, put
    // at `toName` since the check, goes back there at once, and `name` holds
    // again what it held. Should `toName` keep changing, what is left at
    // `name` that is not its own is moved to `spare` of `to`
    // (RENAME_NOREPLACE): nothing that was not checked stays here, where the
    // caller may remove it. True when `checked` came out; a failed first
    // exchange throws as rename does, with nothing moved. `exchanged` runs
    // right after the first exchange, before what came out is compared.
    bool exchangeIfHolding(const std::string& name, const CheckedDirectory& to, const std::string& toName,
                           const CheckedDirectory& checked, const std::string& spare,
                           const std::function<void()>& exchanged = {}) const;
    // Creates the link `name` pointing at `target` (the text is not checked).
    void makeLink(const std::string& target, const std::string& name) const;
    // Unlinks the file or link `name`; EISDIR for a directory.
    void unlink(const std::string& name) const;
    // Removes the empty directory `name`.
    void removeDirectory(const std::string& name) const;
    // Removes the entry `name` and, for a directory, all below it, through
    // descriptors and never following a link (a link is removed, not what it
    // names). Retries a bounded number of times when the entry changes under
    // it, then fails (ENOTEMPTY). False when nothing was there.
    bool removeTree(const std::string& name) const;
    // Removes `held`, a directory this process made or checked at `name`:
    // its contents through its own descriptor, then `name` only while it
    // still names `held`. Whatever else lies at `name` by then (another
    // user may rename directories here) is left as it is. False when the
    // name no longer named `held`.
    bool removeHeld(const std::string& name, const CheckedDirectory& held) const;
    // Removes everything in this directory, keeping the directory.
    void removeContents() const;

    // Hands the entry `name` and what lies below it to the owner, never
    // following a link. Changes only entries the calling user owns (what
    // its operation made): directories, links, and regular files with one
    // link; a regular file with more links, any other kind of file, and
    // entries of other users stay as they are.
    void handOver(const std::string& name, const Owner& owner) const;
    // The same for this directory itself and everything in it.
    void handOverAll(const Owner& owner) const;

    // The display path of an entry.
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    FileDescriptor fd_;
    std::filesystem::path path_;
};

// An entry below a checked directory: the opened parent and the last name.
struct CheckedEntry {
    CheckedDirectory parent;
    std::string name;

    std::filesystem::path path() const { return parent / name; }
};

// `path` relative to `top`, both made absolute and normalised lexically (no
// link is read); EXDEV (thrown) when path is not strictly below top.
std::filesystem::path relativeBeneath(const std::filesystem::path& top, const std::filesystem::path& path);

// Tests only: resolve by walking components even where openat2 exists.
void setBeneathWalkOnlyForTesting(bool walkOnly);

}  // namespace tesk
