#pragma once

// The host-to-guest messages of the guest-tools protocol; each always has an
// action and a data member.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/VM/Mount.hpp"

namespace tesk::Contracts {

struct VMToolsStandardMessage {
    std::string action;
    std::map<std::string, std::string> data;

    nlohmann::json toJSON() const;
    static VMToolsStandardMessage fromJSON(const nlohmann::json& object);
    std::string encode() const;  // compact JSON text, as sent
    bool operator==(const VMToolsStandardMessage&) const = default;
};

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
