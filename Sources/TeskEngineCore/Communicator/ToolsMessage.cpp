/*
 * Converts the action-and-strings message to and from JSON; decoding goes through the shared JSON
 * readers, while encode dumps the toJSON object without indentation.
 */
#include "TeskEngineCore/Communicator/ToolsMessage.hpp"

#include "TeskEngineCore/Foundation/JSONReader.hpp"

namespace tesk::Contracts {

using nlohmann::json;
namespace rd = JSONReader;

json VMToolsStandardMessage::toJSON() const { return {{"action", action}, {"data", data}}; }

VMToolsStandardMessage VMToolsStandardMessage::fromJSON(const json& o) {
    (void)rd::objectValue(o, "");
    VMToolsStandardMessage m{rd::requireString(o, "action"), {}};
    // The value must be present, so a message without data is refused, not read as empty.
    m.data = rd::stringMapValue(rd::require(o, "data"), "data");
    return m;
}

std::string VMToolsStandardMessage::encode() const { return toJSON().dump(); }

}  // namespace tesk::Contracts
