/*
 * Lays a user's values over stored ones to get the configuration a machine runs with or is created
 * with. interpolateUserProps starts from an existing bundle, createVMConfiguration from an image,
 * and each returns the configuration paired with the identity read from metadata.json. Dynamic
 * resolution and the restore image go through helpers common to both, so a change to those rules
 * reaches starting and creating alike. Saving the result is left to the caller.
 */
#include "TeskEngineCore/VM/VMPropertiesHandler.hpp"

#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace fs = std::filesystem;

// An explicit choice wins, then a display size given by the user turns the feature off, and only
// then does the default count. With a default of true, a width of 1920 alone gives false, while
// the same width with an explicit true gives true.
bool VMPropertiesHandler::getDynamicResolutionValue(std::optional<bool> dynamicResolution,
                                                    std::optional<int64_t> displayWidth,
                                                    std::optional<int64_t> displayHeight,
                                                    std::optional<int64_t> displayDPI, bool defaultValue) {
    if (dynamicResolution) return *dynamicResolution;
    if (displayWidth || displayHeight || displayDPI) return false;
    return defaultValue;
}

namespace {
// An empty text names no file: the image stays unset, as when none is given.
std::optional<fs::path> restoreImageURLFor(const std::string& restoreImage, std::optional<fs::path> current) {
    // "latest" is a keyword and not a path, so it keeps whatever URL the caller passed in.
    if (restoreImage == "latest") return current;
    if (restoreImage.empty()) return std::nullopt;
    // A relative path is fixed against the current directory at this moment: "a.ipsw" given in
    // /tmp becomes /tmp/a.ipsw. The file need not exist yet.
    return fs::absolute(fs::path(restoreImage));
}

std::optional<std::string> givenRestoreImage(const std::optional<std::string>& restoreImage) {
    if (restoreImage && restoreImage->empty()) return std::nullopt;
    return restoreImage;
}
}  // namespace

VMPropertiesHandler::Result VMPropertiesHandler::interpolateUserProps(const GlobalConfig& layout,
                                                                      const std::string& name,
                                                                      const UserVMProperties& user,
                                                                      const std::optional<fs::path>& vmDirURL) {
    // The name is checked only when it is used to find the bundle. With a directory given it is
    // just a label, and may differ from that directory's own name.
    if (!vmDirURL && !VMUtil::isSingleComponent(name)) throw VMUtilError(VMUtilError::Kind::invalidName, name);
    const fs::path dir = vmDirURL ? *vmDirURL : MachineStore(layout).locate(name).bundle;
    VMRuntimeConfiguration config = VMRuntimeConfiguration::read(dir / VMBundle::configFileName);

    // The bundle was just read: a directory that cannot be listed now fails
    // with its error rather than passing for one without extra disks.
    config.attachedDisks = VMUtil::getAttachedDisks(config.vmDataDirURL);
    // The user's disks come after the bundle's own and replace none of them; a disk named in both
    // places is listed twice.
    if (user.attachedDisks)
        config.attachedDisks.insert(config.attachedDisks.end(), user.attachedDisks->begin(), user.attachedDisks->end());

    if (user.cpu) config.cpu = *user.cpu;
    if (user.memory) config.memorySizeMB = *user.memory;
    // Runs even without a memory override, so that the byte count always follows the final MB
    // count: 4096 MB gives 4294967296 bytes.
    config.memorySize = VMRuntimeConfiguration::bytesForMemorySizeMB(config.memorySizeMB);
    if (user.disableGraphicalConsole) config.disableGraphicalConsole = *user.disableGraphicalConsole;
    if (user.recovery) config.recovery = *user.recovery;
    if (user.diskSizeGB) config.diskSizeGB = *user.diskSizeGB;
    if (user.displayWidth) config.displayWidth = *user.displayWidth;
    if (user.displayHeight) config.displayHeight = *user.displayHeight;
    if (user.displayDPI) config.displayDPI = *user.displayDPI;
    // Takes the user's display values, not the merged ones. The merged configuration always has a
    // width, so passing that would turn dynamic resolution off on every call. The stored setting
    // serves as the default.
    config.dynamicResolution = getDynamicResolutionValue(user.dynamicResolution, user.displayWidth, user.displayHeight,
                                                         user.displayDPI, config.dynamicResolution);
    if (user.macAddress) {
        if (auto parsed = platform::VZMACAddress::fromString(*user.macAddress)) config.macAddress = *parsed;
    }
    if (user.metadata) config.vmMetadata = user.metadata;
    if (user.vncPort) config.vncPort = user.vncPort;
    if (user.netInterface) config.netInterface = user.netInterface;
    // A given list replaces the stored mounts as a whole, so an empty one removes them all, unlike
    // the extra disks above, which are added to.
    if (user.mounts) config.mounts = *user.mounts;
    // An empty text counts as not given here, so the stored restore image name stays.
    if (auto given = givenRestoreImage(user.restoreImage)) config.restoreImage = *given;
    config.restoreImageURL = restoreImageURLFor(config.restoreImage, config.restoreImageURL);
    // read() took the name from the directory; the caller's name replaces it, which matters when
    // vmDirURL ends in something else.
    config.name = name;

    ImageMetadata metadata;
    try {
        metadata = ImageMetadata::read(dir / VMBundle::metadataFileName);
    } catch (...) {
        metadata = ImageMetadata();
    }
    return {std::move(config), std::move(metadata)};
}

VMPropertiesHandler::Result VMPropertiesHandler::createVMConfiguration(const GlobalConfig& layout,
                                                                       const std::string& name, const fs::path& imageURL,
                                                                       const UserVMProperties& user) {
    // The caller writes the new bundle where this configuration points.
    if (!VMUtil::isValidVMName(name)) throw VMUtilError(VMUtilError::Kind::invalidName, name);
    ImageConfiguration image = ImageConfiguration::read(imageURL / VMBundle::configFileName);
    // A metadata.json that cannot be read raises here, where interpolateUserProps would carry on
    // with an empty identity: a new machine is not configured without the image's hardware model
    // and machine identifier.
    ImageMetadata metadata = ImageMetadata::read(imageURL / VMBundle::metadataFileName);

    // This constructor draws a new UID and a random MAC address, so neither is shared with the
    // image or with other machines made from it.
    VMRuntimeConfiguration config(name, MachineStore(layout).locate(name).bundle);
    config.cpu = user.cpu.value_or(image.cpu);
    config.memorySizeMB = user.memory.value_or(image.memorySizeMB);
    config.memorySize = VMRuntimeConfiguration::bytesForMemorySizeMB(config.memorySizeMB);
    config.diskSizeGB = image.diskSizeGB;
    config.displayWidth = user.displayWidth.value_or(image.displayWidth);
    config.displayHeight = user.displayHeight.value_or(image.displayHeight);
    config.displayDPI = user.displayDPI.value_or(image.displayDPI);
    // As in interpolateUserProps, only sizes the user gave count; the image's own display size
    // does not turn the feature off.
    config.dynamicResolution = getDynamicResolutionValue(user.dynamicResolution, user.displayWidth, user.displayHeight,
                                                         user.displayDPI, image.dynamicResolution);
    config.disableGraphicalConsole = user.disableGraphicalConsole.value_or(false);
    config.recovery = user.recovery.value_or(false);
    config.mounts = user.mounts.value_or(std::vector<Mount>{});
    config.vmMetadata = user.metadata;
    config.vncPort = user.vncPort;
    config.netInterface = user.netInterface;
    if (user.macAddress) {
        if (auto parsed = platform::VZMACAddress::fromString(*user.macAddress)) config.macAddress = *parsed;
    }
    config.restoreImage = givenRestoreImage(user.restoreImage).value_or("default");
    config.restoreImageURL = restoreImageURLFor(config.restoreImage, std::nullopt);
    // Set outright, not copied from the image: the machine comes from a stored image, with no
    // installation run to set the flag later.
    config.installed = true;
    config.attachedDisks.clear();
    return {std::move(config), std::move(metadata)};
}

}  // namespace tesk
