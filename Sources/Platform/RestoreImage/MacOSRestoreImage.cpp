/*
 * Chooses a catalogue URL, the in-process override before the environment, and checks only its
 * scheme; nothing is downloaded. The override is shared under a mutex, and the lookup counter is
 * atomic.
 */
#include "Platform/RestoreImage/MacOSRestoreImage.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace tesk::platform {

namespace {
std::mutex gMutex;
std::optional<std::string> gOverride;
std::atomic<uint64_t> gFetches{0};

bool isWebURL(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}
}  // namespace

MacOSRestoreImage MacOSRestoreImage::fetchLatestSupported() {
    // Counted before any check, so failed lookups are included.
    ++gFetches;
    std::optional<std::string> url;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        url = gOverride;
    }
    if (!url) {
        if (const char* value = std::getenv(catalogURLVariable); value && *value) url = value;
    }
    if (!url) throw RestoreImageError("No supported restore image is available: no restore image catalogue is set");
    if (!isWebURL(*url)) throw RestoreImageError("The restore image catalogue names an unsupported URL: " + *url);
    return MacOSRestoreImage{*url};
}

void MacOSRestoreImage::setLatestSupportedURL(std::optional<std::string> url) {
    std::lock_guard<std::mutex> lock(gMutex);
    gOverride = std::move(url);
}

uint64_t MacOSRestoreImage::fetchCount() { return gFetches.load(); }

}  // namespace tesk::platform
