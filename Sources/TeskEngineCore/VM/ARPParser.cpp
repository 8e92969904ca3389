/*
 * Runs the ARP tool and turns its printed lines into entries. The output is cut into lines, each
 * line is reduced to an address pair, and the pairs are then keyed again by normalized MAC
 * address. Failures to get the table surface as ARPError inside the class and end as an empty map
 * in fetchArpEntries.
 */
#include "TeskEngineCore/VM/ARPParser.hpp"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "TeskEngineCore/Foundation/ProcessRunner.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace {

// Keeps empty pieces, so two spaces in a row shift the later columns by one. Empty text gives one
// empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

std::string ARPParser::getRawArpTable() {
    ProcessRunner::Result result;
    try {
        auto tool = platform::VZSettings::current().arpTool;
        if (tool.empty()) tool = platform::VZSimulatedNetwork::arpToolURL().value_or(std::filesystem::path());
        if (tool.empty()) throw std::runtime_error("no ARP tool");
        result = ProcessRunner::run(tool.string(), {"-an"});
    } catch (const std::exception&) {
        throw ARPError("Error thrown from ARP binary");
    }
    // Checked outside the try block, so the tool's own error output reaches the ARPError instead
    // of the generic text.
    if (result.status != 0) throw ARPError(result.err);
    return result.out;
}

std::optional<std::pair<std::string, std::string>> ARPParser::parseLine(const std::string& arpLine) {
    auto pieces = split(arpLine, ' ');
    if (pieces.size() < 2) return std::nullopt;
    const std::string& address = pieces[1];
    size_t parts = 0;
    // The brackets are still attached here, which does not alter the count of four. Digits and
    // ranges are not checked.
    for (const auto& part : split(address, '.'))
        if (!part.empty()) ++parts;
    if (parts != 4) return std::nullopt;
    std::string ipv4;
    for (char c : address)
        if (c != '(' && c != ')') ipv4 += c;
    if (ipv4 == "169.254.169.254") return std::nullopt;
    if (pieces.size() < 4) return std::nullopt;
    return std::make_pair(ipv4, pieces[3]);
}

std::map<std::string, std::string> ARPParser::parseArpTable(const std::string& arpTable) {
    std::map<std::string, std::string> table;
    for (const auto& line : split(arpTable, '\n')) {
        if (line.find("ifscope") == std::string::npos) continue;
        // A later line with the same MAC text replaces the earlier one.
        if (auto pair = parseLine(line)) table[pair->second] = pair->first;
    }
    return table;
}

std::map<std::string, ARPEntry> ARPParser::entriesFromTable(const std::string& arpTable) {
    std::map<std::string, ARPEntry> entries;
    for (const auto& [mac, ipv4] : parseArpTable(arpTable)) {
        // Texts that are no MAC address all share the empty key, so at most one of them stays in
        // the result.
        std::string key = VMUtil::normalizeMACAddress(mac).value_or("");
        entries[key] = ARPEntry{ipv4, key};
    }
    return entries;
}

std::map<std::string, ARPEntry> ARPParser::fetchArpEntries() {
    std::string table;
    try {
        table = getRawArpTable();
    } catch (const std::exception&) {
        return {};
    }
    return entriesFromTable(table);
}

}  // namespace tesk
