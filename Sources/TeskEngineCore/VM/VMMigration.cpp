#include "TeskEngineCore/VM/VMMigration.hpp"

#include <exception>

#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

namespace fs = std::filesystem;

void VMMigration::convertLegacyImageConfigToRuntimeConfig(const std::string& vmName, const fs::path& dataURL) {
    const fs::path configURL = dataURL / VMBundle::configFileName;
    const fs::path metadataURL = dataURL / VMBundle::metadataFileName;
    try {
        (void)VMRuntimeConfiguration::read(configURL);
        return;  // already current
    } catch (...) {
    }
    VMProperties legacy = VMProperties::readVMProperties(configURL);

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

void VMMigration::splitImageConfiguration(const fs::path& imageURL) {
    // Links resolved as far as the path exists: an image that is not there
    // fails below with the error of reading its configuration.
    std::error_code resolving;
    fs::path imageDir = fs::weakly_canonical(imageURL, resolving);
    if (resolving) imageDir = imageURL;
    const fs::path configURL = imageDir / VMBundle::configFileName;
    try {
        (void)ImageConfiguration::read(configURL);
        return;  // already current
    } catch (...) {
    }
    VMProperties legacy;
    try {
        legacy = VMProperties::readVMProperties(configURL);
    } catch (...) {
        // Another process may have converted the image in between: then the
        // current form reads; otherwise the older form's error stands.
        const std::exception_ptr olderFormError = std::current_exception();
        try {
            (void)ImageConfiguration::read(configURL);
        } catch (...) {
            std::rethrow_exception(olderFormError);
        }
        return;
    }

    ImageMetadata(legacy.hardwareModel, legacy.machineIdentifier).save(imageDir / VMBundle::metadataFileName);

    ImageConfiguration config;
    config.settings() = legacy.settings();
    config.dynamicResolution = false;
    config.version = legacy.version;
    config.vmDataDirURL = imageDir;
    config.restoreImageURL.reset();
    config.save();
}

}  // namespace tesk
