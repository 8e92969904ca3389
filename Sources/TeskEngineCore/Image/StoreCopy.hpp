#pragma once

// The image store's Copy beside its destination, and the directories a call
// makes on its way into the image directory: the copy is filled under a
// hidden partial's name held in use, then swapped into its name whole by one
// rename, so the name holds the old copy or the new at every instant; what
// Copies killed before their swap left is swept. Everything is reached by
// descriptors from the image directory. Identity: none of its own; it works
// as the calling thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Image/StoreContent.hpp"

namespace tesk::imagestore {

// An empty directory at a name is what a call cut short left (a Copy or a
// pull that made its way first), never an image: it goes, and the name is
// free. Anything else there stays.
void removeIfEmpty(const CheckedDirectory& parent, const std::string& name);

// The directories below the image directory that making `path` adds, found
// before they are made: when the call that makes them fails, those it left
// empty go again, and nothing that was there before. A path outside the
// image directory, or one with a link or a file on the way, adds none.
class MadeDirectories {
public:
    MadeDirectories(const std::filesystem::path& imageDir, const std::filesystem::path& path);
    // Deepest first, each only while it is empty.
    void removeEmpty() const noexcept;

private:
    std::filesystem::path imageDir_;
    std::filesystem::path existing_;
    std::filesystem::path missing_;
};

// The name a Copy gives what it makes beside its destination,
// ".<name>.copy-<suffix>": its partial, then the copy it replaced.
bool isCopyLeftover(const std::string& name);

// Where an exchange leaves what it took out of `name` and could not put
// back (the name kept changing), beside that name: hidden, so no listing
// takes it for an image, and of no kind a sweep removes; never longer
// than a name may be, whatever the length of `name`.
std::string displacedName(const std::string& name);

// Copies `source` beside the destination and swaps it in when complete, so
// an existing copy is never lost to a failed one. A content name (a tagged
// copy's "sha256:..." in its repository) is the store's own: whatever it
// holds is swapped out, as a pull does; at an image's own name only the
// whole image the Copy checked is, anything else there, even put in its
// place after the check, refuses the copy (ImageBundleError::alreadyExists). Sweeps what dead Copies left beside the
// destination first. Returns the copy held in use: its tag is yet to name it.
std::unique_ptr<ContentInUse> replaceDirectoryWithCopy(const std::filesystem::path& imageDir,
                                                       const CheckedDirectory& source,
                                                       const std::filesystem::path& destContent, bool contentName);

// Tests only: called once the Copy has looked at what its destination's
// name holds, right before it swaps its copy in.
void setCopyCheckedHookForTesting(std::function<void()> hook);

}  // namespace tesk::imagestore
