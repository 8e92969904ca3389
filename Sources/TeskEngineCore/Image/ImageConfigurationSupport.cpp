#include "TeskEngineCore/Image/ImageConfigurationSupport.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Image/ImageBundleFiles.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// What the bundle-file opener answers when there is no regular file of the
// image's own to read: nothing there, or something planted in its place (a
// link, a FIFO, a directory, a file of another owner).
bool isNoConfigurationFile(const std::system_error& error) {
    if (error.code().category() != std::generic_category()) return false;
    switch (error.code().value()) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case EISDIR:
        case EINVAL:
        case EPERM:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<std::string> readImageVersion(const fs::path& configURL) {
    std::string bytes;
    try {
        bytes = readBundleFile(configURL, ImageBundleFiles::configLimit);
    } catch (const std::system_error& error) {
        if (isNoConfigurationFile(error)) return std::nullopt;
        throw;
    }
    return imageVersionOf(bytes);
}

std::optional<std::string> imageVersionOf(std::string_view bytes) {
    if (auto current = coding::decodedAs<ImageConfiguration>(bytes)) return current->version;
    if (auto older = coding::decodedAs<VMProperties>(bytes)) return older->version;
    return std::nullopt;
}

void splitLegacyImageConfiguration(const fs::path& imageURL) { VMMigration::splitImageConfiguration(imageURL); }

std::string imageConfigurationFromMachine(const fs::path& vmDirURL) {
    // read() names the machine after its directory; a legacy file fails here.
    auto machine = VMRuntimeConfiguration::read(vmDirURL / "config.json");
    ImageConfiguration image(machine);
    image.version = coding::newUUIDString();
    return image.encoded();
}

}  // namespace tesk
