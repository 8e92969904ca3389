#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

void VMUtil::freeSpaceForResize(const std::filesystem::path& vmImageURL, uint64_t newImageSize, uint64_t bufferSize) {
    ImageBundle image(vmImageURL);
    const uint64_t allocated = SpaceReadings::allocatedSize(vmImageURL);
    image.imageCacheManager().ensureAvailableSpaceFor(VirtualMachineResizeStrategy{allocated, newImageSize, bufferSize},
                                                      false);
}

}  // namespace tesk
