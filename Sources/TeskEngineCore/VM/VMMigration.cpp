#include "TeskEngineCore/VM/VMMigration.hpp"

#include <string>

#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// Whether the bytes are a current machine record, its MAC address included.
bool isCurrentMachineRecord(const std::string& bytes) {
    try {
        (void)VMRuntimeConfiguration::fromJSON(coding::parseObject(bytes));
        return true;
    } catch (const coding::DecodingError&) {
        return false;
    } catch (const VirtualMachineError&) {  // a MAC address that is none
        return false;
    }
}

}  // namespace

void VMMigration::convertLegacyImageConfigToRuntimeConfig(const std::string& vmName, const fs::path& dataURL) {
    const fs::path configURL = dataURL / VMBundle::configFileName;
    const fs::path metadataURL = dataURL / VMBundle::metadataFileName;
    // Read once: a file that cannot be read fails here with its own error.
    const std::string bytes = coding::readFile(configURL, BundleRecordLimit::machineConfig);
    if (isCurrentMachineRecord(bytes)) return;
    // Of neither form: the older form's error stands.
    VMProperties legacy = VMProperties::fromJSON(coding::parseObject(bytes));

    VMRuntimeConfiguration config(vmName, dataURL);
    config.settings() = legacy.settings();
    // A machine's memory is its MB count's bytes, and it starts from the
    // default restore image.
    config.memorySize = VMRuntimeConfiguration::bytesForMemorySizeMB(legacy.memorySizeMB);
    config.restoreImage = MachineSettings::defaultRestoreImage;
    config.dynamicResolution = false;
    config.disableGraphicalConsole = !legacy.graphicalConsole;
    config.recovery = legacy.bootMacOSRecovery;
    config.mounts = legacy.mounts.value_or(std::vector<Mount>{});

    // The identity goes first: once config.json is current the bundle is
    // never converted again, so writing it first could lose the hardware
    // model and machine identifier for good.
    ImageMetadata(legacy.hardwareModel, legacy.machineIdentifier).save(metadataURL);
    config.save();
}

std::optional<std::pair<ImageConfiguration, ImageMetadata>> VMMigration::splitImageConfigurationRecord(
    std::string_view bytes) {
    if (coding::decodedAs<ImageConfiguration>(bytes)) return std::nullopt;
    // Of neither form: the older form's error stands.
    VMProperties legacy = VMProperties::fromJSON(coding::parseObject(bytes));
    ImageConfiguration config;
    config.settings() = legacy.settings();
    config.dynamicResolution = false;
    config.version = legacy.version;
    config.restoreImageURL.reset();
    return std::make_pair(std::move(config), ImageMetadata(legacy.hardwareModel, legacy.machineIdentifier));
}

void VMMigration::splitImageConfiguration(const fs::path& imageURL) {
    // Links resolved as far as the path exists: an image that is not there
    // fails below with the error of reading its configuration.
    std::error_code resolving;
    fs::path imageDir = fs::weakly_canonical(imageURL, resolving);
    if (resolving) imageDir = imageURL;
    const fs::path configURL = imageDir / VMBundle::configFileName;
    // Read once: both forms are tried on the same bytes, so another process
    // converting the image meanwhile is seen either before (current) or
    // after (converted again to the same files); a file that cannot be read
    // fails here with its own error.
    const std::string bytes = coding::readFile(configURL, BundleRecordLimit::machineConfig);
    auto split = splitImageConfigurationRecord(bytes);
    if (!split) return;
    split->second.save(imageDir / VMBundle::metadataFileName);
    split->first.vmDataDirURL = imageDir;
    split->first.save();
}

}  // namespace tesk
