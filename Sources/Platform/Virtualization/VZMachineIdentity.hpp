#pragma once

// The two pieces of platform data that make a macOS guest one particular
// machine: the hardware model it was installed for and its machine
// identifier. Both travel as opaque byte strings (their data representation);
// only this layer makes and interprets them.

#include <cstdint>
#include <optional>
#include <vector>

namespace tesk::platform {

using VZData = std::vector<uint8_t>;

class VZMacHardwareModel {
public:
    // The newest model revision this host can run.
    static constexpr uint32_t currentRevision = 2;

    explicit VZMacHardwareModel(uint32_t revision) : revision_(revision) {}

    // nullopt when the bytes are not a hardware model's representation.
    static std::optional<VZMacHardwareModel> fromDataRepresentation(const VZData& data);
    VZData dataRepresentation() const;

    uint32_t revision() const { return revision_; }
    bool isSupported() const { return revision_ >= 1 && revision_ <= currentRevision; }

    bool operator==(const VZMacHardwareModel&) const = default;

private:
    uint32_t revision_;
};

class VZMacMachineIdentifier {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr size_t identifierSize = 16;

    // A fresh, unique identifier.
    VZMacMachineIdentifier();

    static std::optional<VZMacMachineIdentifier> fromDataRepresentation(const VZData& data);
    VZData dataRepresentation() const;

    bool operator==(const VZMacMachineIdentifier&) const = default;

private:
    explicit VZMacMachineIdentifier(Bytes id) : id_(std::move(id)) {}
    Bytes id_;
};

}  // namespace tesk::platform
