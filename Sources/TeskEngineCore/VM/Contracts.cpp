/*
 * Converts the two guest-tools messages to and from JSON. Each encode() dumps what toJSON()
 * builds, and each fromJSON() rejects a non-object before it reads members through the shared
 * strict readers, whose errors pass to the caller.
 */
#include "TeskEngineCore/VM/Contracts.hpp"

#include "TeskEngineCore/Foundation/JSONReader.hpp"

namespace tesk::Contracts {

using nlohmann::json;
namespace rd = JSONReader;

namespace {
// Called for its exception alone; the returned object is discarded.
void requireObject(const json& value) { (void)rd::objectValue(value, ""); }
std::string dumpCompact(const json& value) { return value.dump(); }
}  // namespace

json VMClipboardInitMessage::toJSON() const { return {{"action", action}, {"data", data}}; }

VMClipboardInitMessage VMClipboardInitMessage::fromJSON(const json& o) {
    requireObject(o);
    return {rd::requireString(o, "action"), rd::requireBool(o, "data")};
}

std::string VMClipboardInitMessage::encode() const { return dumpCompact(toJSON()); }

json VMToolsMountsMessage::toJSON() const {
    json o = {{"action", action}};
    // An absent list writes no member, while an empty one writes "data": []. Reading keeps the
    // same distinction, leaving nullopt when the member is not found.
    if (data) {
        json mounts = json::array();
        for (const auto& mount : *data) mounts.push_back(mount.toJSON());
        o["data"] = std::move(mounts);
    }
    return o;
}

VMToolsMountsMessage VMToolsMountsMessage::fromJSON(const json& o) {
    requireObject(o);
    VMToolsMountsMessage m{rd::requireString(o, "action"), std::nullopt};
    if (const json* data = rd::optionalValue(o, "data")) {
        std::vector<Mount> mounts;
        for (const auto& item : rd::arrayValue(*data, "data")) mounts.push_back(Mount::fromJSON(item));
        m.data = std::move(mounts);
    }
    return m;
}

std::string VMToolsMountsMessage::encode() const { return dumpCompact(toJSON()); }

}  // namespace tesk::Contracts
