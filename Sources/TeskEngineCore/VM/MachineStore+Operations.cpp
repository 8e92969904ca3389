#include <algorithm>
#include <iostream>
#include <optional>
#include <system_error>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/StagedBundle.hpp"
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

fs::path diskURLFor(const MachineStore& store, const std::string& vmName, const std::string& diskName) {
    requireValidName(vmName);
    return store.locate(vmName).attachedDisk(diskName);
}

// A failure of a copy between bundles reached through descriptors, its text
// naming the machines' bundles rather than the descriptors' paths, which
// mean nothing outside this process.
class BundleCopyError : public std::system_error {
public:
    BundleCopyError(std::error_code code, std::string text) : std::system_error(code), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool isReachable(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::vector<VMDetails> MachineStore::list(const std::shared_ptr<Logger>& logger) const {
    std::vector<VMDetails> result;
    const CheckedDirectory data = CheckedDirectory::openTop(dataDirURL());
    for (const auto& entry : fs::directory_iterator(dataDirURL())) {
        const std::string name = entry.path().filename().string();
        // A link the machine user planted in the data directory is never
        // followed; the bundles being made hold no machine files at the top.
        std::optional<CheckedDirectory> bundle;
        try {
            bundle = data.openIfPresent(name);
        } catch (const std::exception&) {
            continue;
        }
        if (!bundle) continue;
        const fs::path bundlePath = StagedBundle::descriptorPath(*bundle);
        if (!VMUtil::isValidVMDataDir(bundlePath)) continue;
        try {
            auto config = VMRuntimeConfiguration::read(bundlePath / VMBundle::configFileName);
            // One machine must not make the listing too large for everyone.
            if (config.vmMetadata && config.vmMetadata->size() > VMBundle::maxMetadataSize) {
                if (logger) {
                    logger->warning("VM '" + name + "' left out of the list: its metadata is larger than " +
                                    std::to_string(VMBundle::maxMetadataSize) + " bytes");
                }
                continue;
            }
            const char* state = vmStatusText(isRunning(name, logger) ? VMStatuses::running : VMStatuses::stopped);
            result.emplace_back(name, state, config, std::nullopt);
        } catch (const std::exception& error) {
            std::cout << "Error reading config for VM '" << name << "': " << error.what() << std::endl;
        }
    }
    std::stable_sort(result.begin(), result.end(), [](const VMDetails& a, const VMDetails& b) { return a.name < b.name; });
    return result;
}

void MachineStore::clone(const std::string& sourceVmName, const std::string& destinationVmName, bool reuseMachineID,
                         const fs::path& into) const {
    requireValidName(sourceVmName);
    requireValidName(destinationVmName);
    // The machine user owns the source and may swap it for a link at any
    // time: it is read through the directory opened here, never a link.
    const CheckedDirectory data = CheckedDirectory::openTop(dataDirURL());
    // A link refused as every command refuses it; nothing at the name fails
    // as the open below says.
    std::optional<CheckedDirectory> opened = openBundle(sourceVmName);
    const CheckedDirectory sourceDir = opened ? std::move(*opened) : data.open(sourceVmName);
    const fs::path source = StagedBundle::descriptorPath(sourceDir);
    std::optional<CheckedDirectory> made;
    if (into.empty()) made = data.makeExclusive(destinationVmName, 0755);
    const fs::path destination = made ? StagedBundle::descriptorPath(*made) : into;
    try {
        std::error_code ec;
        // Bundles of the older form have no metadata.json; any other failure
        // to copy it would leave the clone without an identity.
        if (fs::exists(fs::symlink_status(source / VMBundle::metadataFileName, ec)))
            VMUtil::copyItem(source / VMBundle::metadataFileName, destination / VMBundle::metadataFileName);
        for (const char* file : {VMBundle::configFileName, VMBundle::diskFileName, VMBundle::diskAuxFileName})
            VMUtil::copyItem(source / file, destination / file);
        try {
            VMMigration::convertLegacyImageConfigToRuntimeConfig(destinationVmName, destination);
        } catch (const coding::DecodingError&) {
            // A copy of neither form fails just below, with the current form's error.
        }
        VMUtil::updateVMUID(destination);
        if (!reuseMachineID) VMUtil::updateVMMachineIdentifier(destination);
    } catch (...) {
        if (made) {
            try {
                data.removeTree(destinationVmName);
            } catch (const std::exception&) {
                // The copy's own failure is the one reported.
            }
        }
        // "/proc/self/fd/N/." and "/proc/self/fd/N/file" become the bundles' paths.
        auto named = [](std::string text, const fs::path& through, const fs::path& bundle) {
            const std::string dot = through.string();
            const std::string dir = dot.substr(0, dot.size() - 1);
            text = replaceAll(std::move(text), dot, bundle.string());
            return replaceAll(std::move(text), dir, bundle.string() + "/");
        };
        auto bundlesNamed = [&](std::string text) {
            text = named(std::move(text), source, paths(sourceVmName).bundle);
            const fs::path through = made ? destination : into;
            const std::string shown = through.filename() == "." ? through.string() : (through / ".").string();
            return named(std::move(text), shown, paths(destinationVmName).bundle);
        };
        try {
            throw;
        } catch (const BundleFileTooLargeError& e) {
            throw BundleFileTooLargeError(bundlesNamed(e.path().string()), e.limit());
        } catch (const std::system_error& e) {
            throw BundleCopyError(e.code(), bundlesNamed(e.what()));
        }
    }
}

void MachineStore::deleteVM(const std::string& vmName) const {
    requireValidName(vmName);
    // Moved out of the machine user's reach before its tree is removed: a
    // directory below swapped for a link is removed as a link, never followed.
    StagedBundle::removeMachine(layout_, vmName);
}

void MachineStore::edit(const std::string& vmName, const UserVMProperties& userVMProps) const {
    requireValidName(vmName);
    VMMigration::convertLegacyImageConfigToRuntimeConfig(vmName, locate(vmName).bundle);
    auto merged = VMPropertiesHandler::interpolateUserProps(layout_, vmName, userVMProps);
    merged.first.save();
}

void MachineStore::addDisk(const std::string& vmName, const std::string& diskName, uint64_t diskSizeGB) const {
    const fs::path disk = diskURLFor(*this, vmName, diskName);
    if (isReachable(disk)) {
        std::cout << "Disk " << diskName << " alredy exists in VM [" << vmName << "]" << std::endl;
        return;
    }
    VMUtil::createVMDisk(disk, diskSizeGB);
    VMUtil::handToBundleOwner(locate(vmName).bundle);
    std::cout << "Disk " << diskName << " " << diskSizeGB << "GB added to VM [" << vmName << "]" << std::endl;
}

void MachineStore::removeDisk(const std::string& vmName, const std::string& diskName) const {
    const fs::path disk = diskURLFor(*this, vmName, diskName);
    if (!isReachable(disk)) return;
    fs::remove(disk);
    std::cout << "Disk " << diskName << " deleted from VM [" << vmName << "]" << std::endl;
}

std::vector<fs::path> MachineStore::getAttachedDisks(const std::string& vmName) const {
    requireValidName(vmName);
    return VMUtil::getAttachedDisks(locate(vmName).bundle);
}

}  // namespace tesk
