/*
 * Stores two byte strings in a JSON object and reads them back, as base64 text because JSON has no
 * type for raw bytes. Reading asks for both keys, so a record comes back with both values or not
 * at all.
 */
#include "TeskEngineCore/VM/ImageMetadata.hpp"

#include "Platform/Virtualization/VZMachineIdentity.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"

namespace tesk {

nlohmann::json ImageMetadata::toJSON() const {
    return {{"hardwareModel", coding::base64Encode(hardwareModel)},
            {"machineIdentifier", coding::base64Encode(machineIdentifier)}};
}

ImageMetadata ImageMetadata::fromJSON(const nlohmann::json& o) {
    ImageMetadata m;
    m.hardwareModel = coding::base64Value(coding::require(o, "hardwareModel"), "hardwareModel");
    m.machineIdentifier = coding::base64Value(coding::require(o, "machineIdentifier"), "machineIdentifier");
    return m;
}

std::string ImageMetadata::encoded() const { return coding::encode(toJSON()); }

ImageMetadata ImageMetadata::read(const std::filesystem::path& url) {
    return fromJSON(coding::parseObject(coding::readFile(url, BundleRecordLimit::metadata)));
}

void ImageMetadata::save(const std::filesystem::path& url) const { coding::writeAtomically(url, encoded()); }

// Nothing is stored here: the caller has to put the bytes into a record and save it.
std::vector<uint8_t> ImageMetadata::newMachineIdentifier() {
    return platform::VZMacMachineIdentifier().dataRepresentation();
}

}  // namespace tesk
