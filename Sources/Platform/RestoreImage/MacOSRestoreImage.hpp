#pragma once

// The latest restore image the host supports. On the platform the framework
// asks its online catalogue; here the catalogue is a setting: the URL in
// TESK_ENGINE_RESTORE_IMAGE_URL, or one set in-process (tests). Without
// either there is no catalogue, and the lookup fails as the framework's does
// when it cannot name an image.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tesk::platform {

class RestoreImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MacOSRestoreImage {
    static constexpr const char* catalogURLVariable = "TESK_ENGINE_RESTORE_IMAGE_URL";

    std::string url;

    // Throws RestoreImageError when no catalogue is set or its URL is not an
    // http or https URL.
    static MacOSRestoreImage fetchLatestSupported();

    // Overrides the environment for this process; nullopt goes back to it.
    static void setLatestSupportedURL(std::optional<std::string> url);
    // How many lookups this process made (each one is a catalogue request on
    // the platform).
    static uint64_t fetchCount();
};

}  // namespace tesk::platform
