#pragma once

// The host-to-guest messages of the guest-tools protocol; each always has an
// action and a data member. The plain message lives with the communicator,
// which sends it too.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Communicator/ToolsMessage.hpp"
#include "TeskEngineCore/VM/Mount.hpp"

namespace tesk::Contracts {

struct VMClipboardInitMessage {
    std::string action;
    bool data = false;

    nlohmann::json toJSON() const;
    static VMClipboardInitMessage fromJSON(const nlohmann::json& object);
    std::string encode() const;
    bool operator==(const VMClipboardInitMessage&) const = default;
};

struct VMToolsMountsMessage {
    std::string action;
    std::optional<std::vector<Mount>> data;  // left out of the JSON when absent

    nlohmann::json toJSON() const;
    static VMToolsMountsMessage fromJSON(const nlohmann::json& object);
    std::string encode() const;
    bool operator==(const VMToolsMountsMessage&) const = default;
};

}  // namespace tesk::Contracts
