/*
 * Reads how much the machine's disk allocates now and puts that, the wanted size and the buffer
 * into one resize strategy for the store's cache manager to judge. Nothing is returned: coming
 * back without an exception is the approval.
 */
#include "TeskEngineCore/Image/ResizeSpaceCheck.hpp"

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"

namespace tesk {

void checkResizeSpace(const GlobalConfig& layout, const std::filesystem::path& vmImageURL, uint64_t newImageSize,
                      uint64_t bufferSize, const std::optional<std::string>& lockOwner) {
    ImageCacheManager cache(StoreDirectories::of(layout), TeskEngineCoreLogger::shared().logger(), lockOwner);
    const uint64_t allocated = SpaceReadings::allocatedSize(vmImageURL);
    cache.ensureAvailableSpaceFor(VirtualMachineResizeStrategy{allocated, newImageSize, bufferSize}, false);
}

}  // namespace tesk
