#pragma once

// In-place conversion of a machine bundle or an image directory of the older
// single-file form to config.json plus metadata.json. A directory that is
// already current is left untouched, so callers run these before every use.

#include <filesystem>
#include <string>

namespace tesk {

namespace VMMigration {

void convertLegacyImageConfigToRuntimeConfig(const std::string& vmName, const std::filesystem::path& dataURL);
void splitImageConfiguration(const std::filesystem::path& imageURL);

}  // namespace VMMigration

}  // namespace tesk
