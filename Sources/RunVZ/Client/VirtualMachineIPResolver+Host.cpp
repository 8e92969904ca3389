#include "RunVZ/Client/VirtualMachineIPResolver.hpp"

#include "TeskEngineCore/VM/ARPParser.hpp"
#include "TeskEngineCore/VM/IPResolver.hpp"

namespace tesk {

namespace {

class HostSource : public VirtualMachineIPResolver::Source {
public:
    std::optional<VirtualMachineIPResolver::Entries> dhcpEntries() override {
        try {
            VirtualMachineIPResolver::Entries entries;
            for (const auto& [mac, entry] : IPResolver().getDHCPEntries()) entries.emplace(mac, entry.ipAddress);
            return entries;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    VirtualMachineIPResolver::Entries arpEntries() override {
        VirtualMachineIPResolver::Entries entries;
        for (const auto& [mac, entry] : ARPParser::fetchArpEntries()) entries.emplace(mac, entry.ipAddress);
        return entries;
    }
};

}  // namespace

VirtualMachineIPResolver& VirtualMachineIPResolver::shared() {
    static VirtualMachineIPResolver* resolver = new VirtualMachineIPResolver(std::make_shared<HostSource>());
    return *resolver;
}

}  // namespace tesk
