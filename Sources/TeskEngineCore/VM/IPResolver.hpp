#pragma once

// One lookup in either host source of a guest's IPv4 address. The lease file
// and the ARP tool are the platform's, as its settings name them.

#include <map>
#include <string>

#include "TeskEngineCore/VM/ARPParser.hpp"
#include "TeskEngineCore/VM/DHCPParser.hpp"

namespace tesk {

struct IPResolver {
    // Reads the lease file as UTF-8; raises the file error (missing,
    // unreadable, not a regular file, larger than the platform's bound, not
    // UTF-8) or DHCPParseError.
    std::map<std::string, DHCPEntry> getDHCPEntries() const;
    std::map<std::string, ARPEntry> getARPEntries() const;
};

}  // namespace tesk
