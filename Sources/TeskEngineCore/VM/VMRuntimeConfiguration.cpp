/*
 * Builds, encodes and decodes a machine's configuration and ties it to its bundle directory. The
 * public constructors delegate to the private one, which draws the random MAC address, and then
 * settle the name and directory. read() goes from file bytes through fromJSON and then replaces
 * the placeholder name and directory with those of the file's location; save() writes encoded()
 * back to configURL(). Per-run members are not in the JSON, so they have their defaults after a
 * read until a caller fills them in.
 */
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"

namespace tesk {

namespace fs = std::filesystem;
using nlohmann::json;

VMRuntimeConfiguration::VMRuntimeConfiguration()
    : macAddress(platform::VZMACAddress::randomLocallyAdministeredAddress()) {}

VMRuntimeConfiguration::VMRuntimeConfiguration(std::string name, std::optional<fs::path> dir) : VMRuntimeConfiguration() {
    // The path has to be built before the next line moves the name away. The parameter hides the
    // member of the same name, hence this-> below.
    vmDataDirURL = dir ? *dir : fallbackDataDirURL() / name;
    this->name = std::move(name);
}

VMRuntimeConfiguration::VMRuntimeConfiguration(std::string name_, uint64_t diskSizeGB_, int64_t cpu_, uint64_t memorySizeMB_,
                                               std::string restoreImage_, std::optional<fs::path> restoreImageURL_,
                                               std::optional<std::string> vmMetadata_, bool disableGraphicalConsole_,
                                               int64_t displayWidth_, int64_t displayHeight_, int64_t displayDPI_,
                                               bool dynamicResolution_, bool recovery_, std::vector<Mount> mounts_,
                                               std::optional<std::string> macAddress_, std::optional<uint16_t> vncPort_,
                                               std::optional<std::string> netInterface_,
                                               std::optional<fs::path> vmDataDirURL_)
    : VMRuntimeConfiguration() {
    // Converted first, so a size that is too large is refused before anything else is set. The
    // bound follows from the unit: 2^44 MB of 2^20 bytes each would be 2^64 bytes, one more than
    // 64 bits can hold.
    memorySize = bytesForMemorySizeMB(memorySizeMB_);
    if (macAddress_) {
        auto parsed = platform::VZMACAddress::fromString(*macAddress_);
        if (!parsed) throw VirtualMachineError(VirtualMachineError::Kind::invalidMACAddress);
        macAddress = *parsed;
    }
    name = std::move(name_);
    diskSizeGB = diskSizeGB_;
    cpu = cpu_;
    memorySizeMB = memorySizeMB_;
    restoreImage = std::move(restoreImage_);
    restoreImageURL = std::move(restoreImageURL_);
    vmMetadata = std::move(vmMetadata_);
    disableGraphicalConsole = disableGraphicalConsole_;
    displayWidth = displayWidth_;
    displayHeight = displayHeight_;
    displayDPI = displayDPI_;
    dynamicResolution = dynamicResolution_;
    recovery = recovery_;
    mounts = std::move(mounts_);
    vncPort = vncPort_;
    netInterface = std::move(netInterface_);
    // Uses the member, already set above; the parameter name_ has been moved from by now.
    vmDataDirURL = vmDataDirURL_ ? *vmDataDirURL_ : fallbackDataDirURL() / name;
}

json VMRuntimeConfiguration::toJSON() const {
    json mountList = json::array();
    for (const auto& m : mounts) mountList.push_back(m.toJSON());
    json o = json::object();
    encodeSettings(o);
    // The key is written even when there is no value, as null.
    o["vmMetadata"] = vmMetadata ? json(*vmMetadata) : json(nullptr);
    o["macAddress"] = macAddress.string();
    o["mounts"] = std::move(mountList);
    return o;
}

// VMMigration calls this to tell a current record from an older one, and takes DecodingError and
// VirtualMachineError to mean "not current". A new check here should raise one of these, and a
// newly required key would make existing current records look old.
VMRuntimeConfiguration VMRuntimeConfiguration::fromJSON(const json& o) {
    VMRuntimeConfiguration c;
    c.decodeSettings(o);
    c.vmMetadata = coding::optionalString(o, "vmMetadata");
    auto mac = platform::VZMACAddress::fromString(coding::requireString(o, "macAddress"));
    if (!mac) throw VirtualMachineError(VirtualMachineError::Kind::invalidMACAddress);
    c.macAddress = *mac;
    const json& mountList = coding::require(o, "mounts");
    if (!mountList.is_array()) throw coding::DecodingError(coding::DecodingError::Kind::typeMismatch, "mounts", "expected an array");
    for (const auto& m : mountList) c.mounts.push_back(Mount::fromJSON(m));
    c.name = c.UID;
    c.vmDataDirURL = fallbackDataDirURL() / c.UID;
    return c;
}

std::string VMRuntimeConfiguration::encoded() const { return coding::encode(toJSON()); }

VMRuntimeConfiguration VMRuntimeConfiguration::read(const fs::path& url) {
    auto c = fromJSON(coding::parseObject(coding::readFile(url, BundleRecordLimit::machineConfig)));
    // The location decides, not the stored UID: /vms/dev/config.json gives the directory /vms/dev
    // and the name "dev", so renaming the directory renames the machine.
    c.vmDataDirURL = url.parent_path();
    c.name = c.vmDataDirURL.filename().string();
    return c;
}

// The target comes from vmDataDirURL. A record made by fromJSON alone would go to the fallback
// directory under its UID, not to where its bytes came from.
void VMRuntimeConfiguration::save() const { coding::writeInPlace(configURL(), encoded()); }

}  // namespace tesk
