#pragma once

// The directories of one image store, named so that no caller can pass them
// in the wrong order.

#include <filesystem>

namespace tesk {

class GlobalConfig;

struct StoreDirectories {
    std::filesystem::path image;  // the images and tag links
    std::filesystem::path tmp;    // pull and import staging
    std::filesystem::path data;   // its volume is the one the space checks measure

    // The engine's own store of this configuration.
    static StoreDirectories of(const GlobalConfig& config);
};

}  // namespace tesk
