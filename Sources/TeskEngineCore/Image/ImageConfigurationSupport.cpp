#include "TeskEngineCore/Image/ImageConfigurationSupport.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tesk {

namespace fs = std::filesystem;

std::optional<std::string> readImageVersion(const fs::path& configURL) {
    try {
        std::ifstream in(configURL, std::ios::binary);
        if (!in) return std::nullopt;
        auto j = nlohmann::json::parse(in);
        if (j.is_object() && j.contains("version") && j["version"].is_string()) {
            return j["version"].get<std::string>();
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void splitLegacyImageConfiguration(const fs::path&) {}

std::string imageConfigurationFromMachine(const fs::path& vmDirURL) {
    throw std::runtime_error("cannot read machine configuration at " + vmDirURL.string());
}

}  // namespace tesk
