#pragma once

// A pull's staging directory is the server's own: made as the process's
// user (mode 0700) and reached only through its descriptor, so that nothing
// a machine user made first, planted or swapped there is taken for what a
// registry sent. Identity: stepping out; the staging is a ProcessDirectory,
// so every access to it runs as the process whatever the calling thread
// works under. What leaves staging for the machine user's content directory
// is written by the calling thread, or handed to the receiver the store
// names (LayoutTransfer::receiver).
//
// Contract:
// - Every entry is reached from the staging descriptor with O_NOFOLLOW
//   (openBundleFileAt): a link, a FIFO or a directory in its place fails.
// - Failures raise std::filesystem::filesystem_error naming the display path.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"

namespace tesk::PullStaging {

// A staged file's second descriptor for the downloads' direct writes,
// opened as the process: under the machine user's identity the kernel
// refuses to reopen the process's file. Where the file refuses direct
// writes, the pull writes through the page cache and logs it once.
class DirectWrites {
public:
    // `fd` is the staged file `name`, open for writing.
    DirectWrites(const ProcessDirectory& staging, int fd, const std::string& name);

    // For the downloads' options: the descriptor, -1 when refused.
    int fd() const { return fd_.get(); }
    // Logs the pull's first refusal; safe from any thread.
    std::function<void(int error)> refusalHandler() const;

private:
    struct Notice;
    FileDescriptor fd_;
    std::shared_ptr<Notice> notice_;
};

// The staging directory `relative` below the temporary directory, made or
// taken over as the process's own (ProcessDirectory::makeOwnedIn).
ProcessDirectory open(const CheckedDirectory& tmp, const std::filesystem::path& relative);
// The same below a staging directory.
ProcessDirectory open(const ProcessDirectory& parent, const std::filesystem::path& relative);

// The names in staging.
std::vector<std::string> names(const ProcessDirectory& staging);
// Whether the marker (an empty file) is there; a marker of any other kind
// is removed and counts as absent.
bool hasMarker(const ProcessDirectory& staging, const std::string& name);
// Creates the marker; a failure only costs a download next time.
void writeMarker(const ProcessDirectory& staging, const std::string& name);
void removeMarker(const ProcessDirectory& staging, const std::string& name);
// Replaces the staged file with an empty one, open for writing.
FileDescriptor createFile(const ProcessDirectory& staging, const std::string& name);
// Replaces the staged file with the bytes, synced.
void writeFile(const ProcessDirectory& staging, const std::string& name, std::string_view bytes);
// The staged file opened read-only (for a copy out or a read).
FileDescriptor openFile(const ProcessDirectory& staging, const std::string& name);

// Copies the staged file to `toName` of the content directory, made there
// by the calling thread's identity (the machine user's inside its call).
void copyOut(const ProcessDirectory& staging, const std::string& name, const CheckedDirectory& content,
             const std::string& toName);
// Moves the staged file there (renamed, or copied across file systems) and
// hands it to `receiver` when given.
void moveOut(const ProcessDirectory& staging, const std::string& name, const CheckedDirectory& content,
             const std::string& toName, const std::optional<Owner>& receiver);

// MARK: Removal

// The staging `name` of `parent` (`staged`, opened there) once it is of no
// more use: set aside by one rename in `parent` to a name of this call's own
// that no pull opens as a staging ("<name>.removing-<suffix>"), so that the
// name is free for the next pull when this returns, and removed on a thread
// of its own, which nothing waits for: unlinking an archive of hundreds of
// MiB is no part of a pull's answer. The pull's lock on `lockName` (the
// staged file its layout locks) is taken again first and held until the
// tree is gone: a staging that another pull took over meanwhile stays at its
// name for that pull. Failures are logged ("cannot remove staging").
void remove(const ProcessDirectory& parent, const std::string& name, const ProcessDirectory& staged,
            const std::string& lockName);

// What stagings set aside below the temporary directory still hold because
// the process that set them aside ended first: removed, except while a
// removal holds one. Only what the process alone can have put there counts:
// a directory of its own at a set-aside name, in a directory of its own that
// no other user may write (every staging's parent is made so); nothing is
// taken by its name alone. Looks at a bounded number of directories from a
// random place on; failures are logged. For the server's start.
void sweepSetAside(const CheckedDirectory& tmp);

// Runs on the removal's thread once the set-aside staging is held, before
// anything of it goes; a setting for tests, off by default.
void setRemovalHookForTesting(std::function<void()> hook);

}  // namespace tesk::PullStaging
