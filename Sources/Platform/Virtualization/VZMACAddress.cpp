/*
 * Converts hardware addresses between six bytes and colon-separated text, and makes random ones.
 * Parsing takes either letter case while printing gives lowercase, so text that is parsed and
 * printed again comes out normalised.
 */
#include "Platform/Virtualization/VZMACAddress.hpp"

#include <openssl/rand.h>

#include <random>

namespace tesk::platform {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<VZMACAddress> VZMACAddress::fromString(std::string_view text) {
    // Six pairs and five colons make 17 characters; the check also keeps every index below in
    // range.
    if (text.size() != 17) return std::nullopt;
    Bytes bytes{};
    for (size_t i = 0; i < 6; ++i) {
        // Group i starts at 3i, so group 2 of "02:00:0a:..." is read at 6 and 7: 0 * 16 + 10 = 10.
        size_t at = i * 3;
        int hi = hexValue(text[at]);
        int lo = hexValue(text[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        if (i < 5 && text[at + 2] != ':') return std::nullopt;
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return VZMACAddress(bytes);
}

VZMACAddress VZMACAddress::randomLocallyAdministeredAddress() {
    Bytes bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<uint8_t>(rd());
    }
    // Clears the two lowest bits, then sets the local one: 0xFF becomes 0xFE and 0x01 becomes
    // 0x02.
    bytes[0] = static_cast<uint8_t>((bytes[0] & 0xFC) | 0x02);
    return VZMACAddress(bytes);
}

std::string VZMACAddress::string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(17);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(kDigits[bytes_[i] >> 4]);
        out.push_back(kDigits[bytes_[i] & 0x0F]);
    }
    return out;
}

}  // namespace tesk::platform
