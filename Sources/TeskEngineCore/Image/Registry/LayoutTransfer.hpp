#pragma once

// What a registry layout's push or pull works with: the registry client
// (its cancellation token stops every transfer of the operation), the
// image's name at the registry, the store's space checks, the number of
// concurrent transfers, the progress handler, and who receives what a pull
// moves out of its staging: the user the store serves, when that is not the
// process's own (nobody: it stays the process's).

#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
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
    std::optional<Owner> receiver = std::nullopt;
};

}  // namespace tesk
