/*
 * Lists, clones, deletes and edits the machines of a layout by working on their bundle
 * directories. Names that come from a caller are checked before a path is built from them, while
 * the listing takes its names from the data directory itself. Clone and edit both convert an older
 * bundle before they touch its configuration, since the later steps read the current form. Clone
 * removes its destination when a step fails.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>

#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"
#include "TeskEngineCore/VM/VMPropertiesHandler.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

void requireValidName(const std::string& vmName) {
    if (!VMUtil::isValidVMName(vmName)) throw VMUtilError(VMUtilError::Kind::invalidName, vmName);
}

[[noreturn]] void raise(int err, const std::string& what, const fs::path& path) {
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

}  // namespace

void VMUtil::copyItem(const fs::path& source, const fs::path& destination) {
    // Only a regular file is a bundle file: a link, FIFO or directory
    // planted in place of one is refused, not copied or followed.
    sparseCopy(source, destination);
}

std::vector<VMDetails> VMUtil::list(const GlobalConfig& layout, const std::shared_ptr<Logger>& logger) {
    std::vector<VMDetails> result;
    for (const auto& entry : fs::directory_iterator(layout.dataDirURL)) {
        // Skips stray entries and bundles that still lack one of their files, such as a clone
        // whose disks are not copied yet.
        if (!isValidVMDataDir(entry.path())) continue;
        const std::string name = entry.path().filename().string();
        // The try is inside the loop, so a machine whose configuration or running state cannot be
        // read is reported and left out while the others are still listed.
        try {
            auto config = VMRuntimeConfiguration::read(vmDataDirURL(layout, name) / VMBundle::configFileName);
            // One machine must not make the listing too large for everyone.
            if (config.vmMetadata && config.vmMetadata->size() > VMBundle::maxMetadataSize) {
                if (logger) {
                    logger->warning("VM '" + name + "' left out of the list: its metadata is larger than " +
                                    std::to_string(VMBundle::maxMetadataSize) + " bytes");
                }
                continue;
            }
            const char* state =
                vmStatusText(isRunning(layout, name, logger) ? VMStatuses::running : VMStatuses::stopped);
            result.emplace_back(name, state, config, std::nullopt);
        } catch (const std::exception& error) {
            std::cout << "Error reading config for VM '" << name << "': " << error.what() << std::endl;
        }
    }
    // Directory iteration has no defined order, so the names are sorted to give a repeatable list.
    std::stable_sort(result.begin(), result.end(), [](const VMDetails& a, const VMDetails& b) { return a.name < b.name; });
    return result;
}

void VMUtil::clone(const GlobalConfig& layout, const std::string& sourceVmName, const std::string& destinationVmName,
                   bool reuseMachineID, const fs::path& into) {
    requireValidName(sourceVmName);
    requireValidName(destinationVmName);
    const fs::path source = vmDataDirURL(layout, sourceVmName);
    // With a path in into, the caller must have made that directory already. It is still removed
    // if the clone fails.
    const fs::path destination = into.empty() ? vmDataDirURL(layout, destinationVmName) : into;

    // mkdir fails on an existing directory, and it runs before the try block, so the cleanup below
    // cannot delete a machine that already had the destination name.
    if (into.empty() && ::mkdir(destination.c_str(), 0755) != 0) raise(errno, "cannot create", destination);
    try {
        std::error_code ec;
        // Bundles of the older form have no metadata.json; any other failure
        // to copy it would leave the clone without an identity.
        if (fs::exists(fs::symlink_status(source / VMBundle::metadataFileName, ec)))
            copyItem(source / VMBundle::metadataFileName, destination / VMBundle::metadataFileName);
        for (const char* file : {VMBundle::configFileName, VMBundle::diskFileName, VMBundle::diskAuxFileName})
            copyItem(source / file, destination / file);
        try {
            VMMigration::convertLegacyImageConfigToRuntimeConfig(destinationVmName, destination);
        } catch (const coding::DecodingError&) {
            // A copy of neither form fails just below, with the current form's error.
        }
        // Must follow the conversion, because it reads and rewrites the configuration in the
        // current form. The clone gets its own UID even when it keeps the machine identifier.
        updateVMUID(destination);
        if (!reuseMachineID) updateVMMachineIdentifier(destination);
    } catch (...) {
        std::error_code ec;
        // The error_code form does not throw on a file system error, so the caller gets the
        // failure that stopped the clone.
        fs::remove_all(destination, ec);
        throw;
    }
}

void VMUtil::deleteVM(const GlobalConfig& layout, const std::string& vmName) {
    // Has to come before the removal, which deletes whatever tree the path leads to. A directory
    // that does not exist is no error for remove_all.
    requireValidName(vmName);
    fs::remove_all(vmDataDirURL(layout, vmName));
}

void VMUtil::edit(const GlobalConfig& layout, const std::string& vmName, const UserVMProperties& userVMProps) {
    requireValidName(vmName);
    VMMigration::convertLegacyImageConfigToRuntimeConfig(vmName, vmDataDirURL(layout, vmName));
    // Merges the given settings into the stored ones. Nothing of the merge is on disk until save()
    // runs.
    auto merged = VMPropertiesHandler::interpolateUserProps(layout, vmName, userVMProps);
    merged.first.save();
}

}  // namespace tesk
