#include "TeskEngineCore/Image/ResizeSpaceCheck.hpp"

#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"

namespace tesk {

void checkResizeSpace(const std::filesystem::path& vmImageURL, uint64_t newImageSize, uint64_t bufferSize) {
    const uint64_t allocated = SpaceReadings::allocatedSize(vmImageURL);
    ImageCacheManager().ensureAvailableSpaceFor(VirtualMachineResizeStrategy{allocated, newImageSize, bufferSize},
                                                false);
}

}  // namespace tesk
