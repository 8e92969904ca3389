#pragma once

// The host DHCP server's lease file, keyed by the normal form of each lease's
// hardware address.

#include <map>
#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

struct DHCPEntry {
    std::string name;
    std::string ipAddress;
    std::string hwAddress;  // the lease's hw_address without its first two characters
    std::string id;
    std::string lease;

    DHCPEntry() = default;
    explicit DHCPEntry(const std::map<std::string, std::string>& values);
    bool operator==(const DHCPEntry&) const = default;
};

class DHCPParseError : public TeskEngineError {
public:
    enum class Kind { invalidFormat };
    explicit DHCPParseError(std::string text) : text_(std::move(text)) {}
    Kind kind() const { return Kind::invalidFormat; }
    const std::string& text() const { return text_; }
    std::string errorMessage() const override;

private:
    std::string text_;
};

class DHCPParser {
public:
    // Raises DHCPParseError; a malformed file yields nothing at all.
    static std::map<std::string, DHCPEntry> parseDHCPdLeases(const std::string& text);
};

}  // namespace tesk
