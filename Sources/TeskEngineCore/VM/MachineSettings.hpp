#pragma once

// The hardware settings that a machine's config.json, an image's config.json
// and the older single-file form all store: their defaults, their JSON keys
// and their strict reading, in one place. The records inherit it, so a
// conversion between records is a copy of this part plus the fields a
// conversion treats otherwise.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/VM/VMBundle.hpp"

namespace tesk {

// How one file form spells each field of MachineSettings; a null key is a
// field the form does not store. The defaults are the current form's.
struct MachineSettingsKeys {
    const char* UID = "UID";
    const char* installed = "installed";
    const char* diskSizeGB = "diskSizeGB";
    const char* cpu = "cpu";
    const char* memorySizeMB = "memorySizeMB";
    const char* memorySize = "memorySize";
    const char* restoreImage = "restoreImage";
    const char* displayWidth = "displayWidth";
    const char* displayHeight = "displayHeight";
    const char* displayDPI = "displayDPI";
    const char* dynamicResolution = "dynamicResolution";
};

struct MachineSettings {
    static constexpr const char* defaultRestoreImage = "default";
    // Memory sizes from here on have no 64-bit byte count.
    static constexpr uint64_t memorySizeMBLimit = 1ull << 44;

    std::string UID;  // a new random UUID
    bool installed = false;
    uint64_t diskSizeGB = VMDefaults::diskSizeGB;
    int64_t cpu = VMDefaults::cpu;
    uint64_t memorySizeMB = VMDefaults::memory;
    uint64_t memorySize = VMDefaults::memory << 20;
    std::string restoreImage = defaultRestoreImage;
    int64_t displayWidth = VMDefaults::displayWidth;
    int64_t displayHeight = VMDefaults::displayHeight;
    int64_t displayDPI = VMDefaults::displayDPI;
    bool dynamicResolution = VMDefaults::dynamicResolution;

    // The fields in the order a file's reader takes them.
    enum class Field {
        UID,
        installed,
        diskSizeGB,
        cpu,
        memorySizeMB,
        memorySize,
        restoreImage,
        displayWidth,
        displayHeight,
        displayDPI,
        dynamicResolution,
    };

    using Keys = MachineSettingsKeys;

    // Defaults and a new UID.
    MachineSettings();

    // The shared part of a record: `to.settings() = from.settings()` copies it.
    MachineSettings& settings() { return *this; }
    const MachineSettings& settings() const { return *this; }

    // Adds the stored fields to `object`.
    void encodeSettings(nlohmann::json& object, const Keys& keys = {}) const;
    // Reads the stored fields from first to last, each required with a value
    // of its JSON type that fits the field (JSONDecodingError otherwise). A
    // document that is no object is a typeMismatch.
    void decodeSettings(const nlohmann::json& object, const Keys& keys = {}, Field first = Field::UID,
                        Field last = Field::dynamicResolution);

    // The process's data directory, for records made without a directory of
    // their own (placeholders until their user gives them one; the programs
    // give theirs from the layout they resolved). Until a program's entry
    // sets it, the data directory the environment names.
    static const std::filesystem::path& fallbackDataDirURL();
    // Called by a program's entry with its layout's data directory, before
    // any other thread makes records.
    static void setFallbackDataDirURL(const std::filesystem::path& dataDirURL);
    // The data directory's default-vm: where the image and older records
    // point until their user gives them a directory.
    static const std::filesystem::path& defaultDataDirURL();

    // Raises VirtualMachineValidationError when memorySizeMB has no 64-bit
    // byte count.
    static uint64_t bytesForMemorySizeMB(uint64_t memorySizeMB);
};

}  // namespace tesk
