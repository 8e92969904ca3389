// The simulated host's ARP tool: "-an" prints the simulated network's ARP
// table (one line per neighbour, as the host's tool prints them). No table
// yet is an empty one; a table that cannot be read fails with status 1 and
// the reason on standard error.

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"

int main(int argc, char** argv) {
    using tesk::platform::VZSettings;
    using tesk::platform::VZSimulatedNetwork;
    if (argc != 2 || std::string(argv[1]) != "-an") {
        std::fputs("usage: arp -an\n", stderr);
        return 1;
    }
    std::string table;
    try {
        table = VZSimulatedNetwork::readARPTable(VZSettings::current());
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) {
            std::fprintf(stderr, "arp: %s\n", e.what());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "arp: %s\n", e.what());
        return 1;
    }
    if (std::fwrite(table.data(), 1, table.size(), stdout) != table.size() || std::fflush(stdout) != 0) return 1;
    return 0;
}
