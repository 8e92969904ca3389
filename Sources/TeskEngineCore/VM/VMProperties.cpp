/*
 * Turns the record into JSON text and back, and carries that text to and from disk. Reading goes
 * from the file's bytes through parseObject to fromJSON; writing goes from toJSON through encoded
 * to an atomic write. Both directions use fileKeys, so a shared setting is stored and looked up
 * under the same key. Members outside the JSON keep their constructor values after a read,
 * vmPropertiesFileURL among them: set it before writing a record back to another place.
 */
#include "TeskEngineCore/VM/VMProperties.hpp"

#include <iostream>

#include "TeskEngineCore/VM/CodingSupport.hpp"

namespace tesk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
using Field = MachineSettings::Field;
constexpr MachineSettings::Keys fileKeys{.cpu = "cpuCount", .dynamicResolution = nullptr};
}  // namespace

VMProperties::VMProperties()
    : vmDataDirURL(defaultDataDirURL()),
      diskURL(defaultDataDirURL() / VMBundle::diskFileName),
      auxDiskURL(defaultDataDirURL() / VMBundle::diskAuxFileName),
      vmPropertiesFileURL(defaultDataDirURL() / VMBundle::configFileName),
      macAddress(platform::VZMACAddress::randomLocallyAdministeredAddress()) {}

json VMProperties::toJSON() const {
    json o = json::object();
    encodeSettings(o, fileKeys);
    o["hardwareModel"] = coding::base64Encode(hardwareModel);
    o["machineIdentifier"] = coding::base64Encode(machineIdentifier);
    o["graphicalConsole"] = graphicalConsole;
    o["serialConsole"] = serialConsole;
    if (mounts) {
        json list = json::array();
        for (const auto& m : *mounts) list.push_back(m.toJSON());
        o["mounts"] = std::move(list);
    }
    if (version) o["version"] = *version;
    return o;
}

VMProperties VMProperties::fromJSON(const json& o) {
    // The older form's own keys sit between the shared ones; the order
    // decides which error a file in neither form reports.
    VMProperties p;
    // The three decodeSettings calls take the shared settings in runs, from the first field named
    // to the last, with the older keys checked in between. Merging the runs would change which
    // missing key is reported first.
    p.decodeSettings(o, fileKeys, Field::UID, Field::UID);
    p.hardwareModel = coding::base64Value(coding::require(o, "hardwareModel"), "hardwareModel");
    p.machineIdentifier = coding::base64Value(coding::require(o, "machineIdentifier"), "machineIdentifier");
    p.decodeSettings(o, fileKeys, Field::installed, Field::restoreImage);
    p.graphicalConsole = coding::requireBool(o, "graphicalConsole");
    p.serialConsole = coding::requireBool(o, "serialConsole");
    p.decodeSettings(o, fileKeys, Field::displayWidth, Field::dynamicResolution);
    if (const json* list = coding::optionalValue(o, "mounts")) {
        if (!list->is_array()) throw coding::DecodingError(coding::DecodingError::Kind::typeMismatch, "mounts", "expected an array");
        std::vector<Mount> mounts;
        for (const auto& m : *list) mounts.push_back(Mount::fromJSON(m));
        p.mounts = std::move(mounts);
    } else {
        // The member starts as an empty list, so a record without mounts has to clear it. That
        // keeps "no list" apart from an empty list, and toJSON then leaves the key out again.
        p.mounts.reset();
    }
    p.version = coding::optionalString(o, "version");
    return p;
}

std::string VMProperties::encoded() const { return coding::encode(toJSON()); }

VMProperties VMProperties::readVMProperties(const fs::path& url) {
    return fromJSON(coding::parseObject(coding::readFile(url, BundleRecordLimit::machineConfig)));
}

void VMProperties::writeVMProperties(const VMProperties& p) {
    try {
        // Encoding happens inside the try as well, so a failure there is also printed before the
        // original exception goes on to the caller.
        coding::writeAtomically(p.vmPropertiesFileURL, p.encoded());
    } catch (...) {
        std::cout << "Error writing VM Properties file for " << p.name << std::endl;
        throw;
    }
}

}  // namespace tesk
