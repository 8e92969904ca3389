/*
 * Fetches the two host tables as maps, passing the lease file's text on to its parser only once it
 * is known to be UTF-8, so a stray byte ends the lookup with an exception instead of reaching the
 * map's strings.
 */
#include "TeskEngineCore/VM/IPResolver.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"

namespace tesk {

std::map<std::string, DHCPEntry> IPResolver::getDHCPEntries() const {
    const auto settings = platform::VZSettings::current();
    const auto file = settings.dhcpLeasesFile;
    // Bounded, never through a link or a FIFO: see VZSimulatedNetwork.
    std::string text = platform::VZSimulatedNetwork::readLeaseFile(settings);
    if (!isValidUTF8(text)) {
        // The message carries the last path component alone: a file /a/b/leases is reported as
        // "leases".
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "The file \"" + file.filename().string() + "\" is not UTF-8 text");
    }
    return DHCPParser::parseDHCPdLeases(text);
}

std::map<std::string, ARPEntry> IPResolver::getARPEntries() const { return ARPParser::fetchArpEntries(); }

}  // namespace tesk
