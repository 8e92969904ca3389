#pragma once

// What a registry layout's push or pull works with: the registry client
// (its cancellation token stops every transfer of the operation), the
// image's name at the registry, the store's space checks, the number of
// concurrent transfers and the progress handler.

#include <string>

#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/Image/OCI/ImageTransportProgress.hpp"

namespace tesk {

class Registry;

struct LayoutTransfer {
    Registry& registry;
    std::string name;
    ImageCacheManager& cacheManager;
    int concurrency;
    ImageTransportProgress::Handler progress;
};

}  // namespace tesk
