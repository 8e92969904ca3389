// Compiled into every target that links the image library (an interface
// source), so the machine library's resize check is the image store's
// wherever both are linked, without the machine library depending on it.

#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {
namespace {

void checkResizeSpace(const std::filesystem::path& vmImageURL, uint64_t newImageSize, uint64_t bufferSize) {
    const auto& config = GlobalConfig::shared();
    ImageCacheManager cache(config.tmpDirURL, config.imageDirURL, config.dataDirURL,
                            TeskEngineCoreLogger::shared().logger());
    const uint64_t allocated = SpaceReadings::allocatedSize(vmImageURL);
    cache.ensureAvailableSpaceFor(VirtualMachineResizeStrategy{allocated, newImageSize, bufferSize}, false);
}

const bool installed = (VMUtil::setResizeSpaceCheck(checkResizeSpace), true);

}  // namespace
}  // namespace tesk
