#pragma once

// The plain host-to-guest message of the guest-tools protocol: an action and
// a map of strings.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace tesk::Contracts {

struct VMToolsStandardMessage {
    std::string action;
    std::map<std::string, std::string> data;

    nlohmann::json toJSON() const;
    static VMToolsStandardMessage fromJSON(const nlohmann::json& object);
    std::string encode() const;  // compact JSON text, as sent
    bool operator==(const VMToolsStandardMessage&) const = default;
};

}  // namespace tesk::Contracts
