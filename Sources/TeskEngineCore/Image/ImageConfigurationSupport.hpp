#pragma once

// What the image store needs of the machine model's configuration records,
// kept in one place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tesk {

// The `version` of an image configuration file, current form first, then
// the legacy machine-properties form; absent when the bytes are of neither
// form, or when there is no file of the image's own to read (none, or a
// link, FIFO, directory or foreign file in its place). Any other failure to
// read it (an I/O error, no descriptor left) is raised as std::system_error.
std::optional<std::string> readImageVersion(const std::filesystem::path& configURL);
// The same of the file's bytes, read by the caller.
std::optional<std::string> imageVersionOf(std::string_view bytes);

// Rewrites a legacy image configuration in the image directory into the
// current form plus metadata.json; a current one is left alone.
void splitLegacyImageConfiguration(const std::filesystem::path& imageURL);

// config.json of an image made from the machine directory: the image
// configuration with a fresh version, JSON with sorted keys.
std::string imageConfigurationFromMachine(const std::filesystem::path& vmDirURL);

}  // namespace tesk
