/*
 * Turns "<src>:<dst>" texts into mounts, and carries mounts to and from JSON objects with the keys
 * src, dest and an optional tag.
 */
#include "TeskEngineCore/VM/Mount.hpp"

#include "TeskEngineCore/VM/CodingSupport.hpp"

namespace tesk {

std::vector<Mount> Mount::parse(const std::vector<std::string>& mounts) {
    std::vector<Mount> result;
    result.reserve(mounts.size());
    for (const auto& text : mounts) {
        std::vector<std::string> pieces;
        size_t start = 0;
        // A start equal to the size is still visited but adds nothing: "/a::/b:" gives "/a" and
        // "/b" and passes, while "/a:/b:ro" gives three pieces and fails the whole call.
        while (start <= text.size()) {
            size_t colon = text.find(':', start);
            if (colon == std::string::npos) colon = text.size();
            if (colon > start) pieces.push_back(text.substr(start, colon - start));
            start = colon + 1;
        }
        if (pieces.size() != 2) throw MountError(MountError::Kind::invalidFormat);
        result.emplace_back(pieces[0], pieces[1]);
    }
    return result;
}

nlohmann::json Mount::toJSON() const {
    nlohmann::json o = {{"src", src}, {"dest", dest}};
    // Without a tag the key is left out rather than written as null.
    if (tag) o["tag"] = *tag;
    return o;
}

Mount Mount::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) throw coding::DecodingError(coding::DecodingError::Kind::typeMismatch, "mounts", "expected a mount object");
    auto src = coding::requireString(object, "src");
    auto dest = coding::requireString(object, "dest");
    return Mount(std::move(src), std::move(dest), coding::optionalString(object, "tag"));
}

}  // namespace tesk
