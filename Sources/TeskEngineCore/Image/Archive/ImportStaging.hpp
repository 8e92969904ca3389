#pragma once

// An import's places in the store's temporary directory, and the placing of
// what it staged into the image directory.
//
// The temporary directory and the import's own directory in it are the
// process's (ProcessDirectory): the machine user can write in tmp, and what
// a root import makes there must not be steered by what the user made first.
// The staging directory is made there by the process for the identity the
// import is for (ProcessDirectory::makeExclusiveFor), the user the store
// serves or the process, told as a value, and used as the identity the
// import works under; the lock of the destination is a descriptor held for
// the whole import.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"

namespace tesk::archive {

// The import's own places under tmp, used only through descriptors: the
// lock of its destination, held for the whole import, named after the
// destination bundle (never the source path, so that a source named ".."
// cannot point it anywhere else) so that two imports into one bundle
// exclude each other; and the import's own directory of a random name,
// marked as made for an import (a root sweep removes no other) and holding
// the staging directory, which becomes the bundle by one rename.
class ImportStaging {
public:
    // `user` is whom the staging directory is made for.
    ImportStaging(const std::filesystem::path& tmpDir, const std::filesystem::path& imageDir,
                  const std::filesystem::path& bundleURL, const FileSystemIdentity& user);
    ~ImportStaging() { release(); }
    ImportStaging(const ImportStaging&) = delete;
    ImportStaging& operator=(const ImportStaging&) = delete;

    const CheckedDirectory& staging() const { return staging_; }
    // The staging directory renamed to the free name `target`
    // (RENAME_NOREPLACE, as the process: the import's own directory is its).
    void moveStagingTo(const CheckedEntry& target) const;
    // The staging directory exchanged with what `target` holds, kept only
    // when that is `checked`, the directory opened there and checked, which
    // then lies at the staging's name and is removed with the rest; anything
    // else is put back at once and false returned
    // (CheckedDirectory::exchangeIfHolding). Where the store serves
    // `servedUser`, a checked directory of another owner is not removed but
    // kept beside `target` at a hidden displaced name. Until the staging's
    // name is known to hold only what may go, the import's directory bears
    // no mark and is not released: a failure or crash leaves it in place.
    bool exchangeStagingWith(const CheckedEntry& target, const CheckedDirectory& checked,
                             const std::optional<FileSystemIdentity>& servedUser);

private:
    void makeOwnPlaces(const FileSystemIdentity& user);
    bool parkOutOfStaging(const CheckedEntry& target, uid_t owner) const;
    void settle();
    void release() noexcept;
    void releaseDestinationLock() noexcept;

    ProcessDirectory tmp_;
    std::string lockName_;
    FileDescriptor destinationLock_;
    std::string ownName_;
    ProcessDirectory own_;
    FileDescriptor rootLock_;
    CheckedDirectory staging_;
    // Whether the import's directory bore its mark when made (or needs none).
    bool marked_ = false;
    // False from the placing's first exchange until the staging's name is
    // known to hold only the import's own or the image checked.
    bool settled_ = true;
};

// What an import found at its name when it decided: nothing (the name then
// takes the staged bundle only while it is free), a bundle without a version
// or an incomplete one, or one of another version that it replaces.
enum class Placement { freshName, intoExisting, replacing };

// Puts the staged bundle at the bundle's name in one rename, once it is a
// whole bundle (checked here, so no import form places less): the name holds
// what it held or the new whole bundle at every instant. A free name takes
// it without replacing; where the import found something, a whole image or
// a directory of bundle files alone, checked through the descriptor opened
// once, is exchanged for it and then removed (where the store serves a
// user, only when it is that user's: another's is kept beside the name,
// ImportStaging::exchangeStagingWith), and `replaced` is called for
// an image of another version (replacing) once it is gone from its name.
// Anything else found there (a repository, or something made meanwhile, even
// in place of the directory checked) is refused with alreadyExists and stays
// as it is.
void placeStagedBundle(const ImageBundle& bundle, ImportStaging& staging, Placement placement,
                       const std::function<void()>& replaced);

// Refuses an import into a name that holds a directory that is neither a
// whole bundle nor bundle files alone (a repository's tags and content, a
// cache): "Image <name> exists", as Copy says.
void refuseNoBundleAt(const ImageBundle& bundle);

// The name of the destination lock in tmp.
std::string destinationLockName(const std::filesystem::path& bundleURL);
// What imports that died left in tmp, removed (ImageArchive::sweepImportLeftovers).
void sweepImportLeftovers(const std::filesystem::path& tmpDirURL, const std::filesystem::path& imageDirURL);
void setImportStepHook(std::function<void(const std::string& step)> hook);

}  // namespace tesk::archive
