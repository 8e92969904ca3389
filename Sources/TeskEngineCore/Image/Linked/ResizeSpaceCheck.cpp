// Compiled into every target that links the image library (an interface
// source), so the machine library's resize check is the image store's
// wherever both are linked, without the machine library depending on it.

#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {
namespace {

void checkResizeSpace(const std::filesystem::path& vmImageURL, uint64_t newImageSize, uint64_t bufferSize) {
    ImageBundle image(vmImageURL);
    const uint64_t allocated = SpaceReadings::allocatedSize(vmImageURL);
    image.imageCacheManager().ensureAvailableSpaceFor(VirtualMachineResizeStrategy{allocated, newImageSize, bufferSize},
                                                      false);
}

const bool installed = (VMUtil::setResizeSpaceCheck(checkResizeSpace), true);

}  // namespace
}  // namespace tesk
