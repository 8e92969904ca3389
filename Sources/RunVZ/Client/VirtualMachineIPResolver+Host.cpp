/*
 * Supplies the process-wide resolver with tables read from the host's DHCP leases and ARP table,
 * each reduced to hardware address and IP address. A lease read that throws becomes nullopt here,
 * while an exception from the ARP read passes on to the resolver's lookup, which catches it. Lease
 * problems are logged once per distinct message.
 */
#include "RunVZ/Client/VirtualMachineIPResolver.hpp"

#include <mutex>
#include <system_error>

#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/VM/ARPParser.hpp"
#include "TeskEngineCore/VM/IPResolver.hpp"

namespace tesk::runvz {

namespace {

class HostSource : public VirtualMachineIPResolver::Source {
public:
    std::optional<VirtualMachineIPResolver::Entries> dhcpEntries() override {
        try {
            VirtualMachineIPResolver::Entries entries;
            for (const auto& [mac, entry] : IPResolver().getDHCPEntries()) entries.emplace(mac, entry.ipAddress);
            // Reached only when the read threw nothing, so a problem that returns after a good
            // read is logged again.
            readable();
            return entries;
        } catch (const std::system_error& e) {
            // No lease file yet is no fault; one that cannot be read or
            // parsed is, said once until the file reads again.
            if (e.code() != std::errc::no_such_file_or_directory) reportOnce(e.what());
            return std::nullopt;
        } catch (const std::exception& e) {
            reportOnce(e.what());
            return std::nullopt;
        }
    }
    void reportOnce(const std::string& problem) {
        {
            // Held only to compare and store the text, and released before the logger is called.
            std::lock_guard lock(mutex_);
            if (problem == reported_) return;
            reported_ = problem;
        }
        if (auto logger = TeskEngineCoreLogger::shared().logger())
            logger->error("The host's lease file cannot be read: " + problem);
    }
    void readable() {
        std::lock_guard lock(mutex_);
        reported_.clear();
    }

    VirtualMachineIPResolver::Entries arpEntries() override {
        VirtualMachineIPResolver::Entries entries;
        for (const auto& [mac, entry] : ARPParser::fetchArpEntries()) entries.emplace(mac, entry.ipAddress);
        return entries;
    }

private:
    std::mutex mutex_;
    std::string reported_;
};

}  // namespace

VirtualMachineIPResolver& VirtualMachineIPResolver::shared() {
    // Never deleted, so no destructor runs at exit while a caller may still be using it.
    static VirtualMachineIPResolver* resolver = new VirtualMachineIPResolver(std::make_shared<HostSource>());
    return *resolver;
}

}  // namespace tesk::runvz
