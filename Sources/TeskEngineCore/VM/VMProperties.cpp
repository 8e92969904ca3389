#include "TeskEngineCore/VM/VMProperties.hpp"

#include <iostream>

#include "TeskEngineCore/GlobalConfig.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"

namespace tesk {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path& VMProperties::defaultDataDirURL() {
    static const fs::path url = GlobalConfig::shared().dataDirURL / "default-vm";
    return url;
}

VMProperties::VMProperties()
    : UID(coding::newUUIDString()),
      vmDataDirURL(defaultDataDirURL()),
      diskURL(defaultDataDirURL() / VMBundle::diskFileName),
      auxDiskURL(defaultDataDirURL() / VMBundle::diskAuxFileName),
      vmPropertiesFileURL(defaultDataDirURL() / VMBundle::configFileName),
      macAddress(platform::VZMACAddress::randomLocallyAdministeredAddress()) {}

json VMProperties::toJSON() const {
    json o = {
        {"UID", UID},
        {"hardwareModel", coding::base64Encode(hardwareModel)},
        {"machineIdentifier", coding::base64Encode(machineIdentifier)},
        {"installed", installed},
        {"diskSizeGB", diskSizeGB},
        {"cpuCount", cpuCount},
        {"memorySizeMB", memorySizeMB},
        {"memorySize", memorySize},
        {"restoreImage", restoreImage},
        {"graphicalConsole", graphicalConsole},
        {"serialConsole", serialConsole},
        {"displayWidth", displayWidth},
        {"displayHeight", displayHeight},
        {"displayDPI", displayDPI},
    };
    if (mounts) {
        json list = json::array();
        for (const auto& m : *mounts) list.push_back(m.toJSON());
        o["mounts"] = std::move(list);
    }
    if (version) o["version"] = *version;
    return o;
}

VMProperties VMProperties::fromJSON(const json& o) {
    if (!o.is_object()) throw coding::DecodingError(coding::DecodingError::Kind::typeMismatch, "", "expected a JSON object");
    VMProperties p;
    p.UID = coding::requireString(o, "UID");
    p.hardwareModel = coding::base64Value(coding::require(o, "hardwareModel"), "hardwareModel");
    p.machineIdentifier = coding::base64Value(coding::require(o, "machineIdentifier"), "machineIdentifier");
    p.installed = coding::requireBool(o, "installed");
    p.diskSizeGB = coding::requireUInt64(o, "diskSizeGB");
    p.cpuCount = coding::requireInt64(o, "cpuCount");
    p.memorySizeMB = coding::requireUInt64(o, "memorySizeMB");
    p.memorySize = coding::requireUInt64(o, "memorySize");
    p.restoreImage = coding::requireString(o, "restoreImage");
    p.graphicalConsole = coding::requireBool(o, "graphicalConsole");
    p.serialConsole = coding::requireBool(o, "serialConsole");
    p.displayWidth = coding::requireInt64(o, "displayWidth");
    p.displayHeight = coding::requireInt64(o, "displayHeight");
    p.displayDPI = coding::requireInt64(o, "displayDPI");
    if (const json* list = coding::optionalValue(o, "mounts")) {
        if (!list->is_array()) throw coding::DecodingError(coding::DecodingError::Kind::typeMismatch, "mounts", "expected an array");
        std::vector<Mount> mounts;
        for (const auto& m : *list) mounts.push_back(Mount::fromJSON(m));
        p.mounts = std::move(mounts);
    } else {
        p.mounts.reset();
    }
    p.version = coding::optionalString(o, "version");
    return p;
}

std::string VMProperties::encoded() const { return coding::encode(toJSON()); }

VMProperties VMProperties::readVMProperties(const fs::path& url) {
    return fromJSON(coding::parseObject(coding::readFile(url)));
}

void VMProperties::writeVMProperties(const VMProperties& p) {
    try {
        coding::writeAtomically(p.vmPropertiesFileURL, p.encoded());
    } catch (...) {
        std::cout << "Error writing VM Properties file for " << p.name << std::endl;
        throw;
    }
}

}  // namespace tesk
