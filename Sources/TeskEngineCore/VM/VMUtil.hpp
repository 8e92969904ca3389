#pragma once

// Operations on machine bundles by name: validity, existence, running state,
// socket and log paths, list, clone, delete, edit, extra disks. A name is
// found in the data and run directories of the configuration it is given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/VM/UserVMProperties.hpp"
#include "TeskEngineCore/VM/VMDetails.hpp"
#include "TeskEngineCore/VM/VMUtilError.hpp"

namespace tesk {

class VMUtil {
public:
    // The machine-name rule of MachineName.hpp.
    static bool isValidVMName(const std::string& vmName);
    // The bundle directory of a name: the data directory plus the name.
    static std::filesystem::path vmDataDirURL(const GlobalConfig& layout, const std::string& vmName);

    static bool exists(const GlobalConfig& layout, const std::string& vmName);
    // disk.img, disk-aux.img and config.json all exist in the directory.
    static bool isValidVMDataDir(const std::filesystem::path& url);
    // True while another process holds the runner's write lock on the
    // bundle's config.json. Never fails: failures are logged (when a logger
    // is given) and count as not running.
    static bool isRunning(const GlobalConfig& layout, const std::string& vmName, const std::shared_ptr<Logger>& logger);
    // Blocks until an exclusive lock on disk-aux.img can be taken, that is
    // until the machine has stopped. Never fails; failures go to the core
    // logger.
    static void waitForStop(const GlobalConfig& layout, const std::string& vmName);

    static std::string getSocketPath(const GlobalConfig& layout, const std::string& vmName);
    // Raises VMUtilError::noSocketFound.
    static std::string getExistingSocketPath(const GlobalConfig& layout, const std::string& vmName);
    static std::string getLogFilePath(const GlobalConfig& layout, const std::string& vmName);

    static std::optional<std::string> normalizeMACAddress(const std::string& text);

    // Raise VMUtilError::noConfigFileFound when config.json (resp.
    // metadata.json) is missing.
    static void updateVMUID(const std::filesystem::path& vmDataDirURL);
    static void updateVMMachineIdentifier(const std::filesystem::path& vmDataDirURL);

    // Bundle operations. None checks whether the machine is running; every
    // one refuses an invalid machine name (VMUtilError::invalidName).
    static std::vector<VMDetails> list(const GlobalConfig& layout, const std::shared_ptr<Logger>& logger);
    // On failure removes the destination it created. With `into`, copies
    // into that existing empty directory instead of the destination's own.
    static void clone(const GlobalConfig& layout, const std::string& sourceVmName, const std::string& destinationVmName,
                      bool reuseMachineID, const std::filesystem::path& into = {});
    static void deleteVM(const GlobalConfig& layout, const std::string& vmName);
    static void edit(const GlobalConfig& layout, const std::string& vmName, const UserVMProperties& userVMProps);

    // Extra disks, "<disk name>.aimg" in the bundle.
    // A sparse raw disk of diskSizeGB GiB; refuses to replace an existing file.
    static void createVMDisk(const std::filesystem::path& diskURL, uint64_t diskSizeGB);
    static void addDisk(const GlobalConfig& layout, const std::string& vmName, const std::string& diskName,
                        uint64_t diskSizeGB);
    static void removeDisk(const GlobalConfig& layout, const std::string& vmName, const std::string& diskName);
    static std::vector<std::filesystem::path> getAttachedDisks(const GlobalConfig& layout, const std::string& vmName);
    static std::vector<std::filesystem::path> getAttachedDisks(const std::filesystem::path& vmDataDirURL);

    // Copies one bundle file, keeping disks sparse: a reflink when the file
    // system offers it, else only the data ranges. Fails when the
    // destination exists or the source is no regular file.
    // Run by root in a bundle of another user: hands the files root made
    // there (root's own, with one name) to the bundle's owner, who must be
    // able to start the machine. Does nothing for a root-owned bundle or
    // another caller.
    static void handToBundleOwner(const std::filesystem::path& bundle);
    static void copyItem(const std::filesystem::path& source, const std::filesystem::path& destination);

    // A name that stays one directory entry: not empty, no "/", not "." or
    // "..". Disk names must be such; machine names read from the data
    // directory (hidden bundles included) are.
    static bool isSingleComponent(const std::string& name);
    static bool isValidDiskName(const std::string& diskName) { return isSingleComponent(diskName); }
};

}  // namespace tesk
