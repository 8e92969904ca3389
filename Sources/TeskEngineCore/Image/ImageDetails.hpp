#pragma once

// One stored image as the listing shows it; the field order is the order of
// the table columns.

#include <string>

#include <nlohmann/json.hpp>

namespace tesk {

struct ImageDetails {
    std::string image;
    std::string tag;
    std::string imageID;
    std::string spaceUsed;
    std::string size;

    // {"image","tag","imageID","spaceUsed","size"}, all strings.
    nlohmann::json toJSON() const {
        return {{"image", image}, {"tag", tag}, {"imageID", imageID}, {"spaceUsed", spaceUsed}, {"size", size}};
    }
    // The keys in declaration order, for writers that keep order.
    std::string toOrderedJSONString() const {
        nlohmann::ordered_json j;
        j["image"] = image;
        j["tag"] = tag;
        j["imageID"] = imageID;
        j["spaceUsed"] = spaceUsed;
        j["size"] = size;
        return j.dump();
    }
    bool operator==(const ImageDetails&) const = default;
};

}  // namespace tesk
