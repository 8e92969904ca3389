#pragma once

// Helpers on machine names, bundle directories and their files that need no
// layout; the machines of a layout by name are MachineStore's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/VM/VMUtilError.hpp"

namespace tesk {

class VMUtil {
public:
    // The machine-name rule of MachineName.hpp.
    static bool isValidVMName(const std::string& vmName);
    // disk.img, disk-aux.img and config.json all exist in the directory.
    static bool isValidVMDataDir(const std::filesystem::path& url);
    static std::optional<std::string> normalizeMACAddress(const std::string& text);

    // Raise VMUtilError::noConfigFileFound when config.json (resp.
    // metadata.json) is missing.
    static void updateVMUID(const std::filesystem::path& vmDataDirURL);
    static void updateVMMachineIdentifier(const std::filesystem::path& vmDataDirURL);

    // A sparse raw disk of diskSizeGB GiB; refuses to replace an existing file.
    static void createVMDisk(const std::filesystem::path& diskURL, uint64_t diskSizeGB);
    // The extra disks ("<disk name>.aimg") in the bundle directory.
    static std::vector<std::filesystem::path> getAttachedDisks(const std::filesystem::path& vmDataDirURL);

    // Run by root in a bundle of another user: hands the files root made
    // there (root's own, with one name) to the bundle's owner, who must be
    // able to start the machine. Does nothing for a root-owned bundle or
    // another caller.
    static void handToBundleOwner(const std::filesystem::path& bundle);
    // Copies one bundle file, keeping disks sparse: a reflink when the file
    // system offers it, else only the data ranges. Fails when the
    // destination exists or the source is no regular file.
    static void copyItem(const std::filesystem::path& source, const std::filesystem::path& destination);

    // A name that stays one directory entry: not empty, no "/", not "." or
    // "..". Disk names must be such; machine names read from the data
    // directory (hidden bundles included) are.
    static bool isSingleComponent(const std::string& name);
    static bool isValidDiskName(const std::string& diskName) { return isSingleComponent(diskName); }
};

}  // namespace tesk
