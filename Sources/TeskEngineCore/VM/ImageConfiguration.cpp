/*
 * Turns an image's record into JSON text and back, the shared settings first and the version after
 * them. Reading does not take the directory from the path it was given, so a record from read()
 * still points at the default one.
 */
#include "TeskEngineCore/VM/ImageConfiguration.hpp"

#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

namespace fs = std::filesystem;
using nlohmann::json;

ImageConfiguration::ImageConfiguration() : vmDataDirURL(defaultDataDirURL()) {}

// The machine's UID comes along with its settings, while version stays empty.
ImageConfiguration::ImageConfiguration(const VMRuntimeConfiguration& m)
    : MachineSettings(m.settings()), vmDataDirURL(defaultDataDirURL()) {}

json ImageConfiguration::toJSON() const {
    json o = json::object();
    encodeSettings(o);
    if (version) o["version"] = *version;
    return o;
}

ImageConfiguration ImageConfiguration::fromJSON(const json& o) {
    ImageConfiguration c;
    c.decodeSettings(o);
    c.version = coding::optionalString(o, "version");
    return c;
}

std::string ImageConfiguration::encoded() const { return coding::encode(toJSON()); }

ImageConfiguration ImageConfiguration::read(const fs::path& url) {
    return fromJSON(coding::parseObject(coding::readFile(url, BundleRecordLimit::imageConfig)));
}

// After read(), vmDataDirURL has to be set first, or this writes into the default directory.
void ImageConfiguration::save() const { save(fileURL()); }

void ImageConfiguration::save(const fs::path& url) const { coding::writeAtomically(url, encoded()); }

}  // namespace tesk
