#include "TeskEngineCore/VM/Contracts.hpp"

#include "TeskEngineCore/VM/CodingSupport.hpp"

namespace tesk::Contracts {

using nlohmann::json;
namespace c = coding;

namespace {
void requireObject(const json& value) {
    if (!value.is_object())
        throw c::DecodingError(c::DecodingError::Kind::typeMismatch, "", "expected a JSON object");
}
std::string dumpCompact(const json& value) { return value.dump(); }
}  // namespace

json VMToolsStandardMessage::toJSON() const { return {{"action", action}, {"data", data}}; }

VMToolsStandardMessage VMToolsStandardMessage::fromJSON(const json& o) {
    requireObject(o);
    VMToolsStandardMessage m{c::requireString(o, "action"), {}};
    const json& data = c::require(o, "data");
    if (!data.is_object()) throw c::DecodingError(c::DecodingError::Kind::typeMismatch, "data", "expected an object");
    for (const auto& [key, value] : data.items()) m.data[key] = c::stringValue(value, "data." + key);
    return m;
}

std::string VMToolsStandardMessage::encode() const { return dumpCompact(toJSON()); }

json VMClipboardInitMessage::toJSON() const { return {{"action", action}, {"data", data}}; }

VMClipboardInitMessage VMClipboardInitMessage::fromJSON(const json& o) {
    requireObject(o);
    return {c::requireString(o, "action"), c::requireBool(o, "data")};
}

std::string VMClipboardInitMessage::encode() const { return dumpCompact(toJSON()); }

json VMToolsMountsMessage::toJSON() const {
    json o = {{"action", action}};
    if (data) {
        json mounts = json::array();
        for (const auto& mount : *data) mounts.push_back(mount.toJSON());
        o["data"] = std::move(mounts);
    }
    return o;
}

VMToolsMountsMessage VMToolsMountsMessage::fromJSON(const json& o) {
    requireObject(o);
    VMToolsMountsMessage m{c::requireString(o, "action"), std::nullopt};
    if (const json* data = c::optionalValue(o, "data")) {
        if (!data->is_array()) throw c::DecodingError(c::DecodingError::Kind::typeMismatch, "data", "expected an array");
        std::vector<Mount> mounts;
        for (const auto& item : *data) mounts.push_back(Mount::fromJSON(item));
        m.data = std::move(mounts);
    }
    return m;
}

std::string VMToolsMountsMessage::encode() const { return dumpCompact(toJSON()); }

}  // namespace tesk::Contracts
