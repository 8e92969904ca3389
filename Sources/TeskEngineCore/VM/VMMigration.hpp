#pragma once

// In-place conversion of a machine bundle or an image directory of the older
// single-file form to config.json plus metadata.json. A directory that is
// already current is left untouched, so callers run these before every use.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

namespace tesk {

namespace VMMigration {

void convertLegacyImageConfigToRuntimeConfig(const std::string& vmName, const std::filesystem::path& dataURL);
void splitImageConfiguration(const std::filesystem::path& imageURL);
// The records an image configuration's bytes of the older form split into
// (vmDataDirURL left empty); nullopt when they are current already. Bytes of
// neither form raise the older form's decoding error.
std::optional<std::pair<ImageConfiguration, ImageMetadata>> splitImageConfigurationRecord(std::string_view bytes);

}  // namespace VMMigration

}  // namespace tesk
