#pragma once

// A machine bundle made under a hidden name and moved to its machine name
// only once it is whole, so that a machine is complete or absent, also after
// its maker was killed.
//
// Bundles being made live in the hidden directory ".staging" of the data
// directory (same file system, so the final move is one rename): "<name>" is
// the bundle, "<name>.lock" the file its maker holds an flock on while it
// lives. A bundle whose lock nobody holds was left by a maker that died: the
// next maker and the server's start remove it. Listings never see it, and
// the name stays reserved while its maker lives.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk {

class StagedBundle {
public:
    // A machine of the name exists, or another live call is making it.
    class NameTaken : public std::runtime_error {
    public:
        explicit NameTaken(const std::string& vmName) : std::runtime_error("VM " + vmName + " exists") {}
    };

    // Reserves the name and makes the empty bundle directory (mode 0755).
    // Throws NameTaken, or a system error when the staging area cannot be
    // used.
    StagedBundle(const GlobalConfig& layout, const std::string& vmName);
    // Removes what was not moved into place and releases the name.
    ~StagedBundle();
    StagedBundle(const StagedBundle&) = delete;
    StagedBundle& operator=(const StagedBundle&) = delete;

    // The directory being made.
    const std::filesystem::path& path() const { return path_; }
    // Moves the bundle to its machine name, never over anything there:
    // NameTaken when something has appeared at the name meanwhile.
    void commit();

    // Removes every bundle being made whose maker is gone.
    static void removeAbandoned(const GlobalConfig& layout);
    static std::filesystem::path stagingDirURL(const GlobalConfig& layout);

private:
    void release();

    std::string vmName_;
    std::filesystem::path target_;  // the bundle at its machine name
    std::filesystem::path path_;
    std::filesystem::path lockPath_;
    FileDescriptor lock_;
    bool committed_ = false;
};

}  // namespace tesk
