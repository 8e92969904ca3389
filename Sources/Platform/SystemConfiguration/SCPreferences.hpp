#pragma once

// The host's system preferences store: each preference file is a property
// list named by its preferences id inside the store directory. A handle reads
// the file when it is created, collects changes in memory and writes them all
// at once on commit, as the platform's store does.

#include "Platform/SystemConfiguration/PropertyList.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tesk::platform {

class SCPreferences {
public:
    // The store directory: the value of this variable when set and not empty,
    // else the system-wide default below.
    static constexpr const char* storeDirectoryVariable = "TESK_SYSTEM_PREFERENCES_DIR";
    static constexpr const char* defaultStoreDirectory = "/var/lib/tesk-engine/SystemConfiguration";
    static std::filesystem::path storeDirectory();

    // A handle on the preference file prefsID for the client name. Null when
    // the name or id is empty, the id is not a plain file name, or an existing
    // file cannot be read as a property list (it is then left untouched).
    static std::shared_ptr<SCPreferences> create(const std::string& name, const std::string& prefsID);

    const std::string& name() const { return name_; }
    std::filesystem::path fileURL() const { return file_; }

    std::optional<PlistValue> getValue(const std::string& key) const;
    bool setValue(const std::string& key, PlistValue value);
    // Writes the whole property list atomically (a temporary file renamed over
    // the old one), creating the store directory when missing. False when the
    // file cannot be written; the old file then stays as it was.
    bool commitChanges();

private:
    SCPreferences(std::string name, std::filesystem::path file, PlistDictionary values)
        : name_(std::move(name)), file_(std::move(file)), values_(std::move(values)) {}

    std::string name_;
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    PlistDictionary values_;
};

}  // namespace tesk::platform
