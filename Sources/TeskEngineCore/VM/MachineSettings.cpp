/*
 * Writes and reads the settings by walking one field list with the keys of the wanted file form,
 * so both directions agree on names and order. Apart from that it keeps one pair of fallback
 * directories for the whole process, made on first use, and converts MiB to bytes.
 */
#include "TeskEngineCore/VM/MachineSettings.hpp"

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"

namespace tesk {

using nlohmann::json;
using Field = MachineSettings::Field;

namespace {

// The one list of the fields with their keys: encoding and decoding both walk it.
template <class Settings, class Visit>
void forEachField(Settings& s, const MachineSettings::Keys& k, Visit&& visit) {
    // The order of these calls decides which error a file with several bad fields raises, as the
    // first one throws. A new field needs a Field value, a key and a line here.
    visit(Field::UID, k.UID, s.UID);
    visit(Field::installed, k.installed, s.installed);
    visit(Field::diskSizeGB, k.diskSizeGB, s.diskSizeGB);
    visit(Field::cpu, k.cpu, s.cpu);
    visit(Field::memorySizeMB, k.memorySizeMB, s.memorySizeMB);
    visit(Field::memorySize, k.memorySize, s.memorySize);
    visit(Field::restoreImage, k.restoreImage, s.restoreImage);
    visit(Field::displayWidth, k.displayWidth, s.displayWidth);
    visit(Field::displayHeight, k.displayHeight, s.displayHeight);
    visit(Field::displayDPI, k.displayDPI, s.displayDPI);
    visit(Field::dynamicResolution, k.dynamicResolution, s.dynamicResolution);
}

// The overload follows from the field's exact type, since a non-const reference takes no
// conversion; a field of another type needs its own reader.
void readField(const json& o, const char* key, std::string& value) { value = coding::requireString(o, key); }
void readField(const json& o, const char* key, bool& value) { value = coding::requireBool(o, key); }
void readField(const json& o, const char* key, int64_t& value) { value = coding::requireInt64(o, key); }
void readField(const json& o, const char* key, uint64_t& value) { value = coding::requireUInt64(o, key); }

}  // namespace

MachineSettings::MachineSettings() : UID(coding::newUUIDString()) {}

void MachineSettings::encodeSettings(json& o, const Keys& keys) const {
    forEachField(*this, keys, [&](Field, const char* key, const auto& value) {
        // Assignment replaces a value already under the key and leaves the object's other keys
        // alone.
        if (key) o[key] = value;
    });
}

void MachineSettings::decodeSettings(const json& o, const Keys& keys, Field first, Field last) {
    if (!o.is_object()) throw coding::DecodingError(coding::DecodingError::Kind::typeMismatch, "", "expected a JSON object");
    forEachField(*this, keys, [&](Field field, const char* key, auto& value) {
        // With first = cpu and last = memorySize, just cpu, memorySizeMB and memorySize are read.
        // Fields outside the range keep their values, and so do those after one that throws, while
        // those before it are already overwritten.
        if (key && field >= first && field <= last) readField(o, key, value);
    });
}

namespace {

struct FallbackDirectories {
    std::filesystem::path data;
    std::filesystem::path defaultVM;

    // Sets both paths together, so defaultVM stays below data: /srv gives /srv/default-vm.
    void set(const std::filesystem::path& given) {
        data = given;
        defaultVM = given / "default-vm";
    }
};

FallbackDirectories& fallbackDirectories() {
    // The environment is consulted once, on the first call, even when that call comes from the
    // setter. The accessors return references into this object, so a later set() shows through
    // them.
    static FallbackDirectories directories = [] {
        FallbackDirectories made;
        made.set(GlobalConfig::environmentLayout().dataDir);
        return made;
    }();
    return directories;
}

}  // namespace

const std::filesystem::path& MachineSettings::fallbackDataDirURL() { return fallbackDirectories().data; }

void MachineSettings::setFallbackDataDirURL(const std::filesystem::path& dataDirURL) {
    fallbackDirectories().set(dataDirURL);
}

const std::filesystem::path& MachineSettings::defaultDataDirURL() { return fallbackDirectories().defaultVM; }

uint64_t MachineSettings::bytesForMemorySizeMB(uint64_t mb) {
    // 2^44 MiB is 2^64 bytes, one more than uint64_t holds, and the shift would give 0. The
    // largest size let through, 2^44 - 1, gives 2^64 - 2^20.
    if (mb >= memorySizeMBLimit)
        throw VirtualMachineValidationError(VirtualMachineValidationError::Kind::memoryGreaterThanMaxAllowedMemoryError);
    return mb << 20;
}

}  // namespace tesk
