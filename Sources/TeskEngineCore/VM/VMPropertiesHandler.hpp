#pragma once

// Merges user overrides into a machine's stored settings, or into an image's
// settings for a new machine. Neither merge writes anything.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/UserVMProperties.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

class VMPropertiesHandler {
public:
    using Result = std::pair<VMRuntimeConfiguration, ImageMetadata>;

    // Reads the bundle (the given directory, else the layout's data directory
    // plus the name), applies the overrides and attaches the bundle's extra
    // disks. A missing or damaged metadata.json yields empty identity bytes.
    static Result interpolateUserProps(const GlobalConfig& layout, const std::string& name,
                                       const UserVMProperties& userVMProperties,
                                       const std::optional<std::filesystem::path>& vmDirURL = std::nullopt);

    // A new machine's configuration (in the layout's data directory) from a
    // stored image and the overrides, with the image's identity unchanged.
    static Result createVMConfiguration(const GlobalConfig& layout, const std::string& name,
                                        const std::filesystem::path& imageURL,
                                        const UserVMProperties& userVMProperties);

    static bool getDynamicResolutionValue(std::optional<bool> dynamicResolution, std::optional<int64_t> displayWidth,
                                          std::optional<int64_t> displayHeight, std::optional<int64_t> displayDPI,
                                          bool defaultValue);
};

}  // namespace tesk
