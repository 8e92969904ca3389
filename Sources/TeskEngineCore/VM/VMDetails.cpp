#include "TeskEngineCore/VM/VMDetails.hpp"

#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

VMDetails::VMDetails(std::string name_, std::string state_, const VMRuntimeConfiguration& config,
                     std::optional<std::string> ip_)
    : name(std::move(name_)),
      cpu(config.cpu),
      memory(std::to_string(config.memorySizeMB) + "M"),
      state(std::move(state_)),
      ip(std::move(ip_)),
      metadata(config.vmMetadata),
      displayWidth(config.displayWidth),
      displayHeight(config.displayHeight),
      displayDPI(config.displayDPI),
      macAddress(config.macAddress) {}

nlohmann::json VMDetails::toJSON() const {
    using nlohmann::json;
    return {
        {"name", name},
        {"cpu", cpu},
        {"memory", memory},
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
