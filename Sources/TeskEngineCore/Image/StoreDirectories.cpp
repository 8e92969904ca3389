/*
 * Takes a store's image, tmp and data paths from the configuration, checking and creating nothing.
 */
#include "TeskEngineCore/Image/StoreDirectories.hpp"

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk {

StoreDirectories StoreDirectories::of(const GlobalConfig& config) {
    return {.image = config.imageDirURL, .tmp = config.tmpDirURL, .data = config.dataDirURL};
}

}  // namespace tesk
