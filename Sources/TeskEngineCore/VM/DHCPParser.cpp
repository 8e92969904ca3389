/*
 * Reads a DHCP lease text into entries keyed by normalized MAC address. The text is cut into lines
 * and trimmed, and a small state machine collects the key=value pairs between braces into one map,
 * from which a DHCPEntry is built at the closing brace. The first malformed line throws, so a
 * caller gets no partial result.
 */
#include "TeskEngineCore/VM/DHCPParser.hpp"

#include <optional>
#include <vector>

#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace {

// An absent key reads as empty text, so a lease block may leave fields out.
std::string valueOf(const std::map<std::string, std::string>& values, const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// Line breaks of the platform's newline set: LF, VT, FF, CR, CR LF, NEL,
// LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t breakLength = 0;
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            // CR LF counts as one break; taken as two it would add an empty line, which
            // parseDHCPdLeases reacts to.
            breakLength = (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            breakLength = 2;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            breakLength = 3;
        }
        if (breakLength) {
            lines.push_back(std::move(line));
            line.clear();
            // The loop's own ++i steps over the remaining byte of the break.
            i += breakLength - 1;
        } else {
            line += text[i];
        }
    }
    // The last piece is added even when empty, so text ending in a newline yields a final empty
    // line.
    lines.push_back(std::move(line));
    return lines;
}

std::string trimSpacesAndTabs(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// key=value with leading "=" signs skipped; nullopt when either is empty.
std::optional<std::pair<std::string, std::string>> keyValue(const std::string& line) {
    // "=a=b=c" gives key "a" and value "b=c": leading signs are skipped and the split is at the
    // next one.
    size_t start = line.find_first_not_of('=');
    if (start == std::string::npos) return std::nullopt;
    size_t equals = line.find('=', start);
    if (equals == std::string::npos) return std::nullopt;
    std::string key = line.substr(start, equals - start);
    std::string value = line.substr(equals + 1);
    if (key.empty() || value.empty()) return std::nullopt;
    return std::make_pair(std::move(key), std::move(value));
}

}  // namespace

DHCPEntry::DHCPEntry(const std::map<std::string, std::string>& values)
    : name(valueOf(values, "name")),
      ipAddress(valueOf(values, "ip_address")),
      hwAddress(valueOf(values, "hw_address")),
      id(valueOf(values, "identifier")),
      lease(valueOf(values, "lease")) {
    // Drops the first two characters, so "1,2:0:0:0:0:1" becomes "2:0:0:0:0:1". Text of two
    // characters or fewer becomes empty, which the parser takes as having no hardware address.
    hwAddress = hwAddress.size() > 2 ? hwAddress.substr(2) : std::string();
}

std::string DHCPParseError::errorMessage() const { return "Invalid DHCP lease line format: " + text_; }

std::map<std::string, DHCPEntry> DHCPParser::parseDHCPdLeases(const std::string& text) {
    enum class State { outside, opened, body, closed };
    State state = State::outside;
    std::map<std::string, std::string> block;
    std::map<std::string, DHCPEntry> entries;
    for (const auto& rawLine : splitLines(text)) {
        std::string line = trimSpacesAndTabs(rawLine);
        if (line == "{") {
            // A block may not start inside another; it is accepted from outside or directly after
            // a closed one.
            if (state == State::opened || state == State::body) throw DHCPParseError("Unexpected block start: " + line);
            block.clear();
            state = State::opened;
        } else if (line == "}") {
            // Needs at least one line since the brace, so "{" followed at once by "}" throws.
            if (state != State::body) throw DHCPParseError("Unexpected block end: " + line);
            DHCPEntry entry(block);
            // A block without a hardware address is skipped silently, whereas one whose address
            // cannot be normalized fails the whole parse.
            if (!entry.hwAddress.empty()) {
                auto key = VMUtil::normalizeMACAddress(entry.hwAddress);
                if (!key) throw DHCPParseError("Invalid MAC address: " + entry.hwAddress);
                // A later block for the same MAC address replaces the earlier one. The key is
                // normalized, but the entry's hwAddress keeps the spelling of the lease text.
                entries[*key] = std::move(entry);
            }
            state = State::closed;
        } else if (line.empty()) {
            state = State::body;
        } else if (auto pair = keyValue(line)) {
            // A key repeated within a block keeps its last value.
            block[pair->first] = pair->second;
            state = State::body;
        } else {
            throw DHCPParseError(line);
        }
    }
    return entries;
}

}  // namespace tesk
