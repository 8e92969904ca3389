/*
 * Adds UUID creation and a keyed Base64 reader to the shared helpers, and forwards JSON dumping
 * and file access to the functions that do the work. No state is shared between the calls.
 */
#include "TeskEngineCore/VM/CodingSupport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <random>
#include <system_error>

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk::coding {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<uint8_t> base64Value(const json& value, const std::string& key) {
    auto decoded = base64Decode(stringValue(value, key));
    if (!decoded) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "encountered Data is not valid Base64");
    return *decoded;
}

std::string newUUIDString() {
    uint8_t b[16];
    // Falls back to the standard random device when OpenSSL cannot supply bytes, so a UUID is
    // still produced.
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<uint8_t>(rd());
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

// dump() throws when a string in the value is not valid UTF-8.
std::string encode(const json& value) { return value.dump(); }

std::string readFile(const fs::path& path, size_t limit) { return readBundleFile(path, limit); }

void writeInPlace(const fs::path& path, const std::string& bytes) { writeFileInPlace(path, bytes); }

void writeAtomically(const fs::path& path, const std::string& bytes) { writeFileAtomically(path, bytes); }

}  // namespace tesk::coding
