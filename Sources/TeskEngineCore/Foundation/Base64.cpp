#include "TeskEngineCore/Foundation/Base64.hpp"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace tesk {

namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The number of padding characters of a valid text, or nullopt. The library
// decoder alone would take white space and "=" anywhere.
std::optional<size_t> validPadding(std::string_view text) {
    if (text.size() % 4 != 0 || text.size() > size_t(INT_MAX)) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (size_t i = 0; i + padding < text.size(); ++i) {
        if (!inAlphabet(text[i])) return std::nullopt;
    }
    return padding;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    if (bytes.size() > size_t(INT_MAX) / 4 * 3) throw std::length_error("too large for Base64");
    // The library writes a terminating NUL after the text.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

std::string base64Encode(const std::vector<uint8_t>& bytes) {
    return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    auto padding = validPadding(text);
    if (!padding) return std::nullopt;
    std::vector<uint8_t> out(text.size() / 4 * 3);
    if (text.empty()) return out;
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0 || size_t(n) != out.size()) return std::nullopt;
    // The library counts the padding as zero bytes.
    out.resize(out.size() - *padding);
    return out;
}

bool isBase64(std::string_view text) { return validPadding(text).has_value(); }

}  // namespace tesk
