#pragma once

// What the host learns about a running machine's network: a NAT machine gets
// a lease block in the DHCP lease file, a bridged one a line in the ARP
// table, both in the host's formats (octets of hardware addresses without
// leading zeros). The files are the settings' dhcpLeasesFile and
// arpTableFile, shared by every user of the host; the settings' ARP tool is
// what prints the table.

#include <functional>
#include <string>

#include "Platform/Virtualization/VZMACAddress.hpp"
#include "Platform/Virtualization/VZSettings.hpp"

namespace tesk::platform {

struct VZSimulatedNetwork {
    // The address the simulated network gives a MAC address: the settings'
    // subnet and a host number of 2 to 254 taken from the address.
    static std::string ipAddress(const VZMACAddress& address, const VZSettings& settings);
    // "a2:3:4:5:6:7"
    static std::string hardwareAddressText(const VZMACAddress& address);

    // Replace any entry of the same hardware address; the files are rewritten
    // whole under a lock so concurrent machines do not lose each other's.
    static void recordLease(const std::string& name, const VZMACAddress& address, const VZSettings& settings);
    static void recordARPEntry(const VZMACAddress& address, const std::string& interface, const VZSettings& settings);

    // Who hears that a running machine's address could not be recorded (the
    // host then never learns it); nobody unless set.
    static void setFailureReporter(std::function<void(const std::string&)> reporter);
    static void reportFailure(const std::string& problem);
};

}  // namespace tesk::platform
