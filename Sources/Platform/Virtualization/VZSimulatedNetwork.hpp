#pragma once

// What the host learns about a running machine's network: a NAT machine gets
// a lease block in the DHCP lease file, a bridged one a line in the ARP
// table, both in the host's formats (octets of hardware addresses without
// leading zeros). The files are the settings' dhcpLeasesFile and
// arpTableFile; by default they live in the platform home, so that only the
// runners of one engine share them. The settings' ARP tool prints the table;
// by default that is the simulated host's own tool (tesk-platform-arp).
//
// The state's directory must belong to the user (or to root, handed to the
// machine user's group) and be writable by nobody else; it is opened once and
// every file is reached from it, never through a link, only when it is a
// regular file of at most maximumFileSize bytes.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Virtualization/VZMACAddress.hpp"
#include "Platform/Virtualization/VZSettings.hpp"

namespace tesk::platform {

struct VZSimulatedNetwork {
    static constexpr size_t maximumFileSize = 1 << 20;
    static constexpr const char* arpToolRelativePath = "Contents/Resources/tesk-platform-arp";

    // "a2:3:4:5:6:7"
    static std::string hardwareAddressText(const VZMACAddress& address);

    // Record the machine under the files' lock and return the address it got:
    // the one it already holds, else the lowest host number (2 to 254) of the
    // settings' subnet that no other entry holds. Expired lease blocks are
    // dropped on the way. Raises std::system_error.
    static std::string recordLease(const std::string& name, const VZMACAddress& address, const VZSettings& settings);
    static std::string recordARPEntry(const VZMACAddress& address, const std::string& interface,
                                      const VZSettings& settings);

    // The whole lease file or ARP table. Raises std::system_error: ENOENT
    // when there is none yet, ELOOP for a link, EINVAL for what is not a
    // regular file, EFBIG past maximumFileSize, EPERM for a directory that
    // others can write into or that belongs to another user.
    static std::string readLeaseFile(const VZSettings& settings);
    static std::string readARPTable(const VZSettings& settings);

    // As root: makes (or takes over) the directories of both files for the
    // machine user's group, mode 0770 root:group, so that the runners that
    // turn into that user share them. Raises std::system_error.
    static void prepareForGroup(const VZSettings& settings, gid_t group);

    // The tool that prints the simulated host's ARP table, searched upwards
    // from this process's executable like the simulated guest.
    static std::optional<std::filesystem::path> arpToolURL();

    // Who hears that a running machine's address could not be recorded (the
    // host then never learns it); nobody unless set.
    static void setFailureReporter(std::function<void(const std::string&)> reporter);
    static void reportFailure(const std::string& problem);
};

}  // namespace tesk::platform
