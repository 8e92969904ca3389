#pragma once

// The hardware (MAC) address of a virtual network device.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesk::platform {

class VZMACAddress {
public:
    using Bytes = std::array<uint8_t, 6>;

    explicit VZMACAddress(const Bytes& bytes) : bytes_(bytes) {}

    // Six colon-separated groups of two hexadecimal digits, either case;
    // anything else yields nullopt.
    static std::optional<VZMACAddress> fromString(std::string_view text);

    // A random unicast address with the locally administered bit set.
    static VZMACAddress randomLocallyAdministeredAddress();

    const Bytes& bytes() const { return bytes_; }
    // Lowercase, colon-separated: "aa:bb:cc:dd:ee:ff".
    std::string string() const;
    bool isLocallyAdministeredAddress() const { return (bytes_[0] & 0x02) != 0; }
    bool isUnicastAddress() const { return (bytes_[0] & 0x01) == 0; }

    bool operator==(const VZMACAddress& other) const = default;

private:
    Bytes bytes_;
};

}  // namespace tesk::platform
