#pragma once

// SHA-256 and hexadecimal text: digests are lowercase hex everywhere
// (image IDs, OCI digests, socket names).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

class SHA256Hasher {
public:
    SHA256Hasher();
    ~SHA256Hasher();
    SHA256Hasher(SHA256Hasher&& other) noexcept;
    SHA256Hasher& operator=(SHA256Hasher&& other) noexcept;
    SHA256Hasher(const SHA256Hasher&) = delete;
    SHA256Hasher& operator=(const SHA256Hasher&) = delete;

    void update(const void* data, size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // The digest of everything fed so far; the hasher then starts afresh.
    std::array<uint8_t, 32> finalize();
    std::string finalizeHex();

private:
    void* ctx_;
};

std::string sha256Hex(const void* data, size_t size);
std::string sha256Hex(std::string_view bytes);
inline std::string sha256Hex(const std::vector<uint8_t>& bytes) { return sha256Hex(bytes.data(), bytes.size()); }

enum class HexCase { lower, upper };
std::string hexEncode(const void* data, size_t size, HexCase letters = HexCase::lower);
inline std::string hexEncode(std::string_view bytes, HexCase letters = HexCase::lower) {
    return hexEncode(bytes.data(), bytes.size(), letters);
}
inline std::string hexEncode(const std::vector<uint8_t>& bytes, HexCase letters = HexCase::lower) {
    return hexEncode(bytes.data(), bytes.size(), letters);
}

// Pairs of hex digits of either case; nullopt for an odd length or any
// other character.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

// Only the digits 0-9 and a-f (the form digests are written in).
bool isLowercaseHex(std::string_view text);

}  // namespace tesk
