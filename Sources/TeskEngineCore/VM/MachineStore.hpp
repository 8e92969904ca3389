#pragma once

// The machines of one engine by name: where each one's files lie, whether it
// exists or runs, the listing, clones, deletion, edits and extra disks. The
// directories are the layout's the caller hands in; the store reads no
// global configuration. Every name passes the single-component rule before
// a path is used to change anything.
//
// A link at a machine's name is no machine, whatever it leads to: the one
// way from a name to its bundle (locate(), and openBundle() for the
// descriptor) opens the entry without following a link and raises
// MachineStoreError::linkedBundle for one, so every command that reaches a
// bundle refuses it the same way; Delete removes the link itself.
//
// Layout below the data directory:
//   <name>/                bundle directory
//   <name>/config.json     runtime configuration; its runner holds locks on it while it runs
//   <name>/metadata.json   machine identity (absent in bundles of the older form)
//   <name>/disk.img        main disk
//   <name>/disk-aux.img    auxiliary disk; its runner holds an flock on it until it has stopped
//   <name>/<disk>.aimg     extra disks
//   <name>/run.sock        runner socket of the older form
//   .staging/              bundles being made (see StagedBundle.hpp)
// below the run directory:
//   <16 hex digits>.sock   runner socket: the start of the name's SHA-256, short enough for a socket
// below the machine log directory:
//   <name>.log             runner log

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/VM/UserVMProperties.hpp"
#include "TeskEngineCore/VM/VMDetails.hpp"
#include "TeskEngineCore/VM/VMUtilError.hpp"

namespace tesk {

class MachineStore {
public:
    // Where one machine's files lie.
    struct Location {
        std::filesystem::path bundle;
        std::filesystem::path config;
        std::filesystem::path metadata;
        std::filesystem::path disk;
        std::filesystem::path diskAux;
        // The runner socket of the older form, inside the bundle.
        std::filesystem::path bundleSocket;
        std::string socket;
        std::string logFile;

        // Raises VMUtilError::invalidName unless the disk name is one
        // directory entry.
        std::filesystem::path attachedDisk(const std::string& diskName) const;
    };

    // The store over the layout's directories; the layout outlives it.
    // Touches no file.
    explicit MachineStore(const GlobalConfig& layout) : layout_(layout) {}

    const GlobalConfig& layout() const { return layout_; }
    const std::filesystem::path& dataDirURL() const { return layout_.dataDirURL; }

    // Where the name's bundle lies in the layout, nothing checked or read:
    // for a caller that looks at the entry itself without following it, or
    // names it in a message. Everything else takes locate() or openBundle().
    static std::filesystem::path bundlePath(const GlobalConfig& layout, const std::string& vmName);

    // The machine's files; raises MachineStoreError::linkedBundle when the
    // entry at the name is a link. Nothing at the name (or no directory) is
    // no error: the paths are those a new bundle would have.
    Location locate(const std::string& vmName) const;
    std::filesystem::path vmDataDirURL(const std::string& vmName) const { return locate(vmName).bundle; }
    // The bundle directory opened without following a link, as locate()
    // checks it: nullopt when nothing (or no directory) is at the name; a
    // link raises MachineStoreError::linkedBundle.
    std::optional<CheckedDirectory> openBundle(const std::string& vmName) const;
    // The runner's socket and log lie outside the bundle: named for any name.
    std::string getSocketPath(const std::string& vmName) const { return paths(vmName).socket; }
    std::string getLogFilePath(const std::string& vmName) const { return paths(vmName).logFile; }
    // The run directory's socket, else the bundle's older one, whichever
    // exists. Raises VMUtilError::noSocketFound.
    std::string getExistingSocketPath(const std::string& vmName) const;

    // A directory or a link at the name (a link is not followed: Delete
    // removes it, everything else refuses it); false for a name of more
    // than one entry.
    bool exists(const std::string& vmName) const;
    // True while another process holds the runner's write lock on the
    // bundle's config.json. Never fails: failures (a linked bundle among
    // them) are logged (when a logger is given) and count as not running.
    bool isRunning(const std::string& vmName, const std::shared_ptr<Logger>& logger) const;
    // Waits until an exclusive lock on the bundle's disk-aux.img can be
    // taken, that is until its machine has stopped: true once it is free,
    // false when `limit` passes or `cancelled` says so first (polled every
    // 20 ms). Never fails: what cannot be waited on (no such regular file, a
    // linked bundle, a name of more than one entry, a failing lock) goes to the core logger
    // and counts as stopped. The bundle form is for a directory that is not
    // (yet) in the data directory under its name.
    bool waitForStop(const std::string& vmName,
                     std::chrono::nanoseconds limit = std::chrono::nanoseconds::max(),
                     const std::function<bool()>& cancelled = {}) const;
    static bool waitForStop(const std::filesystem::path& bundle, std::chrono::nanoseconds limit,
                            const std::function<bool()>& cancelled = {});

    // Bundle operations. None checks whether the machine is running; every
    // one refuses an invalid machine name (VMUtilError::invalidName).
    std::vector<VMDetails> list(const std::shared_ptr<Logger>& logger) const;
    // On failure removes the destination it created. With `into`, copies
    // into that existing empty directory instead of the destination's own.
    void clone(const std::string& sourceVmName, const std::string& destinationVmName, bool reuseMachineID,
               const std::filesystem::path& into = {}) const;
    void deleteVM(const std::string& vmName) const;
    void edit(const std::string& vmName, const UserVMProperties& userVMProps) const;

    // Extra disks, "<disk name>.aimg" in the bundle. Adding refuses to
    // replace an existing file (it reports the disk as there).
    void addDisk(const std::string& vmName, const std::string& diskName, uint64_t diskSizeGB) const;
    void removeDisk(const std::string& vmName, const std::string& diskName) const;
    std::vector<std::filesystem::path> getAttachedDisks(const std::string& vmName) const;

private:
    // The paths for the name, nothing checked or read.
    Location paths(const std::string& vmName) const;

    const GlobalConfig& layout_;
};

}  // namespace tesk
