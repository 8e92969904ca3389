#include "TeskEngineCore/VM/ImageConfiguration.hpp"

#include "TeskEngineCore/GlobalConfig.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path& ImageConfiguration::defaultDataDirURL() {
    static const fs::path url = GlobalConfig::shared().dataDirURL / "default-vm";
    return url;
}

ImageConfiguration::ImageConfiguration() : UID(coding::newUUIDString()), vmDataDirURL(defaultDataDirURL()) {}

ImageConfiguration::ImageConfiguration(const VMRuntimeConfiguration& m)
    : UID(m.UID),
      installed(m.installed),
      vmDataDirURL(defaultDataDirURL()),
      diskSizeGB(m.diskSizeGB),
      cpu(m.cpu),
      memorySizeMB(m.memorySizeMB),
      memorySize(m.memorySize),
      restoreImage(m.restoreImage),
      displayWidth(m.displayWidth),
      displayHeight(m.displayHeight),
      displayDPI(m.displayDPI),
      dynamicResolution(m.dynamicResolution) {}

json ImageConfiguration::toJSON() const {
    json o = {
        {"UID", UID},
        {"installed", installed},
        {"diskSizeGB", diskSizeGB},
        {"cpu", cpu},
        {"memorySizeMB", memorySizeMB},
        {"memorySize", memorySize},
        {"restoreImage", restoreImage},
        {"displayWidth", displayWidth},
        {"displayHeight", displayHeight},
        {"displayDPI", displayDPI},
        {"dynamicResolution", dynamicResolution},
    };
    if (version) o["version"] = *version;
    return o;
}

ImageConfiguration ImageConfiguration::fromJSON(const json& o) {
    if (!o.is_object()) throw coding::DecodingError(coding::DecodingError::Kind::typeMismatch, "", "expected a JSON object");
    ImageConfiguration c;
    c.UID = coding::requireString(o, "UID");
    c.installed = coding::requireBool(o, "installed");
    c.diskSizeGB = coding::requireUInt64(o, "diskSizeGB");
    c.cpu = coding::requireInt64(o, "cpu");
    c.memorySizeMB = coding::requireUInt64(o, "memorySizeMB");
    c.memorySize = coding::requireUInt64(o, "memorySize");
    c.restoreImage = coding::requireString(o, "restoreImage");
    c.displayWidth = coding::requireInt64(o, "displayWidth");
    c.displayHeight = coding::requireInt64(o, "displayHeight");
    c.displayDPI = coding::requireInt64(o, "displayDPI");
    c.dynamicResolution = coding::requireBool(o, "dynamicResolution");
    c.version = coding::optionalString(o, "version");
    return c;
}

std::string ImageConfiguration::encoded() const { return coding::encode(toJSON()); }

ImageConfiguration ImageConfiguration::read(const fs::path& url) {
    return fromJSON(coding::parseObject(coding::readFile(url)));
}

void ImageConfiguration::save() const { save(fileURL()); }

void ImageConfiguration::save(const fs::path& url) const { coding::writeAtomically(url, encoded()); }

}  // namespace tesk
