#pragma once

// The host's ARP table, as printed by its ARP tool with "-an", keyed by the
// normal form of each MAC address.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

struct ARPEntry {
    std::string ipAddress;
    std::string hwAddress;  // normal form, or empty when the table's text is no MAC address
    bool operator==(const ARPEntry&) const = default;
};

class ARPError : public PlainError {
public:
    enum class Kind { binaryError };
    explicit ARPError(std::string errorText) : errorText_(std::move(errorText)) {}
    Kind kind() const { return Kind::binaryError; }
    const std::string& errorText() const { return errorText_; }
    std::string description() const override { return "ARPError.binaryError(errorText: \"" + errorText_ + "\")"; }

private:
    std::string errorText_;
};

class ARPParser {
public:
    // Never fails: a tool that fails or cannot run gives an empty map.
    static std::map<std::string, ARPEntry> fetchArpEntries();

    // Exposed for tests: the table text as MAC text (as printed) -> IPv4 text.
    static std::map<std::string, std::string> parseArpTable(const std::string& arpTable);
    static std::optional<std::pair<std::string, std::string>> parseLine(const std::string& arpLine);
    // The entries of a table text, as fetchArpEntries builds them.
    static std::map<std::string, ARPEntry> entriesFromTable(const std::string& arpTable);

private:
    static std::string getRawArpTable();
};

}  // namespace tesk
