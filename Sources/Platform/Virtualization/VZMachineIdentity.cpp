/*
 * Encodes a hardware model and a machine identifier as tagged, versioned byte strings and decodes
 * them again. Each decoder checks the exact length, tag and version before it reads the payload,
 * and yields nullopt on a mismatch. What an encoder writes its own decoder accepts, so a layout
 * change must be made in both.
 */
#include "Platform/Virtualization/VZMachineIdentity.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace tesk::platform {

namespace {
// Each representation starts with a tag of its own so that the two cannot be
// mistaken for each other, followed by a format version byte.
constexpr uint8_t kModelTag[4] = {'T', 'K', 'H', 'M'};
constexpr uint8_t kIdentifierTag[4] = {'T', 'K', 'M', 'I'};
constexpr uint8_t kFormatVersion = 1;

// The size comes first because the tag comparison and data[4] need five bytes.
bool hasPrefix(const VZData& data, const uint8_t (&tag)[4]) {
    return data.size() >= 5 && std::equal(std::begin(tag), std::end(tag), data.begin()) &&
           data[4] == kFormatVersion;
}
}  // namespace

std::optional<VZMacHardwareModel> VZMacHardwareModel::fromDataRepresentation(const VZData& data) {
    // Four tag bytes, one version byte and four of revision make 9. A revision this host cannot
    // run still decodes; isSupported tells.
    if (data.size() != 9 || !hasPrefix(data, kModelTag)) return std::nullopt;
    uint32_t revision = (uint32_t(data[5]) << 24) | (uint32_t(data[6]) << 16) | (uint32_t(data[7]) << 8) |
                        uint32_t(data[8]);
    return VZMacHardwareModel(revision);
}

VZData VZMacHardwareModel::dataRepresentation() const {
    VZData out(std::begin(kModelTag), std::end(kModelTag));
    out.push_back(kFormatVersion);
    // Most significant byte first, as the decoder expects: revision 2 becomes 0, 0, 0, 2.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(revision_ >> shift));
    return out;
}

VZMacMachineIdentifier::VZMacMachineIdentifier() : id_(identifierSize) {
    // The standard library's random source stands in when OpenSSL cannot deliver.
    if (RAND_bytes(id_.data(), static_cast<int>(id_.size())) != 1) {
        std::random_device rd;
        for (auto& b : id_) b = static_cast<uint8_t>(rd());
    }
}

std::optional<VZMacMachineIdentifier> VZMacMachineIdentifier::fromDataRepresentation(const VZData& data) {
    if (data.size() != 5 + identifierSize || !hasPrefix(data, kIdentifierTag)) return std::nullopt;
    return VZMacMachineIdentifier(Bytes(data.begin() + 5, data.end()));
}

VZData VZMacMachineIdentifier::dataRepresentation() const {
    VZData out(std::begin(kIdentifierTag), std::end(kIdentifierTag));
    out.push_back(kFormatVersion);
    out.insert(out.end(), id_.begin(), id_.end());
    return out;
}

}  // namespace tesk::platform
