/*
 * Copies a machine's name, state, address and configured values into one listing entry and renders
 * that entry as JSON.
 */
#include "TeskEngineCore/VM/VMDetails.hpp"

#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

// The configured values are copied out of `config`, so the entry keeps what held when it was made
// and needs neither the configuration nor the machine afterwards.
VMDetails::VMDetails(std::string name_, std::string state_, const VMRuntimeConfiguration& config,
                     std::optional<std::string> ip_)
    : name(std::move(name_)),
      cpu(config.cpu),
      memoryMB(config.memorySizeMB),
      state(std::move(state_)),
      ip(std::move(ip_)),
      metadata(config.vmMetadata),
      displayWidth(config.displayWidth),
      displayHeight(config.displayHeight),
      displayDPI(config.displayDPI),
      macAddress(config.macAddress) {}

std::string VMDetails::memoryText() const { return std::to_string(memoryMB) + "M"; }

nlohmann::json VMDetails::toJSON() const {
    using nlohmann::json;
    // Memory is written as text, 4096 MB as "4096M", while the CPU count and display values stay
    // numbers. Both arms of each conditional are made json because a string and a null have no
    // common type.
    return {
        {"name", name},
        {"cpu", cpu},
        {"memory", memoryText()},
        {"state", state},
        {"ip", ip ? json(*ip) : json(nullptr)},
        {"displayWidth", displayWidth},
        {"displayHeight", displayHeight},
        {"displayDPI", displayDPI},
        {"metadata", metadata ? json(*metadata) : json(nullptr)},
        {"macAddress", macAddress.string()},
    };
}

}  // namespace tesk
