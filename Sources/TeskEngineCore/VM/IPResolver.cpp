#include "TeskEngineCore/VM/IPResolver.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Virtualization/VZSettings.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

std::map<std::string, DHCPEntry> IPResolver::getDHCPEntries() const {
    auto file = platform::VZSettings::current().dhcpLeasesFile;
    std::string text = readWholeFile(file);
    if (!isValidUTF8(text)) {
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "The file \"" + file.filename().string() + "\" is not UTF-8 text");
    }
    return DHCPParser::parseDHCPdLeases(text);
}

std::map<std::string, ARPEntry> IPResolver::getARPEntries() const { return ARPParser::fetchArpEntries(); }

}  // namespace tesk
