#include "TeskEngineCore/Image/ImageConfigurationSupport.hpp"

#include <exception>

#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

namespace fs = std::filesystem;

std::optional<std::string> readImageVersion(const fs::path& configURL) {
    try {
        return ImageConfiguration::read(configURL).version;
    } catch (const std::exception&) {
    }
    try {
        return VMProperties::readVMProperties(configURL).version;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void splitLegacyImageConfiguration(const fs::path& imageURL) { VMMigration::splitImageConfiguration(imageURL); }

std::string imageConfigurationFromMachine(const fs::path& vmDirURL) {
    // read() names the machine after its directory; a legacy file fails here.
    auto machine = VMRuntimeConfiguration::read(vmDirURL / "config.json");
    ImageConfiguration image(machine);
    image.version = coding::newUUIDString();
    return image.encoded();
}

}  // namespace tesk
