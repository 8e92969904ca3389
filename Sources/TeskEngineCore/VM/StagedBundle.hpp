#pragma once

// A machine bundle made under a hidden name and moved to its machine name
// only once it is whole, so that a machine is complete or absent, also after
// its maker was killed.
//
// Bundles being made live in the hidden directory ".staging" of the data
// directory, on the data directory's own file system (also when a mount or
// a link puts it on another disk), so that the final move is one rename.
// The staging directory is this user's and writable by it alone: "<name>"
// is the bundle, "<name>.lock" the file its maker holds an flock on while it
// lives. A bundle whose lock nobody holds was left by a maker that died: the
// next maker and the server's start remove it. Listings never see it, and
// the name stays reserved while its maker lives.
//
// The machine user of a root server may write in the data directory and so
// swap ".staging" for a link at any time: everything here acts through the
// descriptors of the data and staging directories opened and checked once,
// and the steps of a maker reach the bundle through path(), which names the
// staging directory by its descriptor.
//
// Identity: stepping out; the data and staging directories are
// ProcessDirectory, every step on them runs as the process. The maker (the
// identity the bundle's directory is handed to) is told by the caller, as a
// value: no step's scope changes whose the bundle becomes.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"

namespace tesk {

class StagedBundle {
public:
    // A machine of the name exists, or another live call is making it.
    class NameTaken : public std::runtime_error {
    public:
        explicit NameTaken(const std::string& vmName) : std::runtime_error("VM " + vmName + " exists") {}
    };

    // Reserves the name and makes the empty bundle directory (mode 0755),
    // handed to `maker`. Throws NameTaken when anything is at the name in the
    // data directory or another live maker holds it, or a system error when
    // the staging area cannot be used.
    StagedBundle(const GlobalConfig& layout, const std::string& vmName, const FileSystemIdentity& maker);
    // Removes what was not moved into place and releases the name.
    ~StagedBundle();
    StagedBundle(const StagedBundle&) = delete;
    StagedBundle& operator=(const StagedBundle&) = delete;

    // The directory being made, named through the staging directory's
    // descriptor (valid in this process only).
    const std::filesystem::path& path() const { return path_; }
    // The same directory, opened.
    const CheckedDirectory& directory() const { return bundle_; }
    // Where it lies in the file system, for messages: path() names nothing
    // outside this process.
    std::filesystem::path realPath() const { return staging_.path() / vmName_; }
    // Moves the bundle to its machine name, never over anything there:
    // NameTaken when something has appeared at the name meanwhile.
    void commit();

    // Removes every bundle being made whose maker is gone, machines and
    // saved images (StagedImage) alike.
    static void removeAbandoned(const GlobalConfig& layout);
    // Removes the machine directory `vmName` of the data directory: moved
    // first into the staging directory, where nobody else can swap what is
    // below it, then removed there. False when nothing was at the name.
    static bool removeMachine(const GlobalConfig& layout, const std::string& vmName);
    static std::filesystem::path stagingDirURL(const GlobalConfig& layout);
    // Whether anything is at the machine name in the data directory, or a
    // live maker is making a bundle of that name.
    static bool isNameTaken(const GlobalConfig& layout, const std::string& vmName);
    // Only the second half. A caller that may not open the staging lock
    // (another user's server) counts any bundle there, also one left by a
    // maker that died and not swept yet.
    static bool isBeingMade(const GlobalConfig& layout, const std::string& vmName);
    // A path of the entry `name` below an open directory that reaches it
    // through the descriptor, whatever is swapped in at the directory's
    // path meanwhile (valid in this process only).
    static std::filesystem::path descriptorPath(const CheckedDirectory& dir, const std::string& name = {});

private:
    void release();

    std::string vmName_;
    std::string lockName_;
    ProcessDirectory data_;
    ProcessDirectory staging_;
    // The maker's, handed over at its making.
    CheckedDirectory bundle_;
    std::filesystem::path path_;
    FileDescriptor lock_;
    bool committed_ = false;
};

// An image that a Save makes from a machine, under a hidden name of the
// image directory (".saving-<name>-<random>", which no listing shows) until
// it is whole, then moved to its name: a Save killed or failed midway
// leaves the name free. Its maker holds an flock on the directory while it
// lives; StagedBundle::removeAbandoned removes the ones whose maker is gone.
// Made as the caller's file-system identity (the machine user of a root
// server), through the image directory's descriptor.
class StagedImage {
public:
    // Makes the hidden directory (mode 0755); one that is not `maker`'s once
    // made is not this Save's. Throws a system error.
    StagedImage(const GlobalConfig& layout, const std::string& imageName, const FileSystemIdentity& maker);
    // Removes it unless it was moved into place.
    ~StagedImage();
    StagedImage(const StagedImage&) = delete;
    StagedImage& operator=(const StagedImage&) = delete;

    // The hidden directory's path in the image directory.
    const std::filesystem::path& path() const { return path_; }
    // Moves it to the image's name, never over anything there (EEXIST).
    void commit();

    static constexpr const char* prefix = ".saving-";
    // Removes the hidden directories of Saves whose maker is gone.
    static void removeAbandoned(const GlobalConfig& layout);

private:
    std::string imageName_;
    std::string name_;
    CheckedDirectory images_;
    FileDescriptor held_;
    std::filesystem::path path_;
    bool committed_ = false;
};

}  // namespace tesk
