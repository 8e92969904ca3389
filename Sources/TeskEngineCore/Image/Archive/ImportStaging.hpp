#pragma once

// An import's places in the store's temporary directory, and the placing of
// what it staged into the image directory.
//
// The temporary directory and the import's own directory in it are the
// process's (ProcessDirectory): the machine user can write in tmp, and what
// a root import makes there must not be steered by what the user made first.
// The staging directory and the one an image it replaces is set aside in
// are made there by the process for the identity the import works under
// (ProcessDirectory::makeExclusiveFor) and used as that identity; the lock
// of the destination is a descriptor held for the whole import.

#include <filesystem>
#include <functional>
#include <string>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"

namespace tesk::archive {

// The import's own places under tmp, used only through descriptors: the
// lock of its destination, held for the whole import, named after the
// destination bundle (never the source path, so that a source named ".."
// cannot point it anywhere else) so that two imports into one bundle
// exclude each other; and the import's own directory of a random name,
// holding the staging directory and the one an image it replaces is set
// aside in (the machine user can write in tmp and must not get it to
// extract anywhere else).
class ImportStaging {
public:
    ImportStaging(const std::filesystem::path& tmpDir, const std::filesystem::path& imageDir,
                  const std::filesystem::path& bundleURL);
    ~ImportStaging() { release(); }
    ImportStaging(const ImportStaging&) = delete;
    ImportStaging& operator=(const ImportStaging&) = delete;

    const CheckedDirectory& staging() const { return staging_; }
    const CheckedDirectory& aside() const { return aside_; }
    void keepAside() { keepAside_ = true; }

private:
    void makeOwnPlaces();
    void release() noexcept;
    void releaseDestinationLock() noexcept;

    ProcessDirectory tmp_;
    std::string lockName_;
    FileDescriptor destinationLock_;
    std::string ownName_;
    ProcessDirectory own_;
    FileDescriptor rootLock_;
    CheckedDirectory staging_;
    CheckedDirectory aside_;
    bool keepAside_ = false;
};

// What an import found at its name when it decided: nothing (the name is
// then made here, and anything put there meanwhile refused), a bundle it
// completes in place, or one of another version that it replaces.
enum class Placement { freshName, intoExisting, replacing };

// Puts the staged files in place of the bundle's, once they are a whole
// bundle (checked here, so no import form places less). With
// replaceExisting the old bundle directory is set aside first (into the
// import's own directory, with a record of its place) and restored when the
// move fails, so a failed import never leaves the store without its image;
// when the restore fails too, it stays set aside and the error says where.
void placeStagedBundle(const ImageBundle& bundle, ImportStaging& staging, Placement placement);

// Moves every file of `from` into `to`, replacing what is there, by
// descriptor.
void moveStagedFiles(const CheckedDirectory& from, const CheckedDirectory& to);

// The name of the destination lock in tmp.
std::string destinationLockName(const std::filesystem::path& bundleURL);
// What imports that died left in tmp, removed (ImageArchive::sweepImportLeftovers).
void sweepImportLeftovers(const std::filesystem::path& tmpDirURL, const std::filesystem::path& imageDirURL);
void setImportStepHook(std::function<void(const std::string& step)> hook);

}  // namespace tesk::archive
