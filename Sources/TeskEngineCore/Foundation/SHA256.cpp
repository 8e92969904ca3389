/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and converts bytes to and from hex
 * text. A hasher owns one digest context: update feeds it, and finalize reads the digest and
 * starts the context afresh, so one object can hash several messages in turn. The one-shot
 * sha256Hex functions run the same path with a temporary hasher.
 */
#include "TeskEngineCore/Foundation/SHA256.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

namespace tesk {

namespace {
EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

// Gives 0 to 15, or -1 for any other character; 'c' gives 2 + 10 = 12.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

SHA256Hasher::SHA256Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null is harmless.
        EVP_MD_CTX_free(context(ctx_));
        throw std::runtime_error("SHA-256 unavailable");
    }
}

SHA256Hasher::~SHA256Hasher() { EVP_MD_CTX_free(context(ctx_)); }

// The source is left with a null context, fit only to be destroyed or assigned to.
SHA256Hasher::SHA256Hasher(SHA256Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

SHA256Hasher& SHA256Hasher::operator=(SHA256Hasher&& other) noexcept {
    // Without this test, a self-move would free the context and then keep the dangling pointer.
    if (this != &other) {
        EVP_MD_CTX_free(context(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

// Empty input is skipped, so data may be null when size is 0.
void SHA256Hasher::update(const void* data, size_t size) {
    if (size > 0 && EVP_DigestUpdate(context(ctx_), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::array<uint8_t, 32> SHA256Hasher::finalize() {
    std::array<uint8_t, 32> digest{};
    unsigned length = 0;
    // The order matters: the digest is read out before the context is started again for the next
    // message.
    if (EVP_DigestFinal_ex(context(ctx_), digest.data(), &length) != 1 || length != digest.size() ||
        EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 finalize failed");
    }
    return digest;
}

std::string SHA256Hasher::finalizeHex() {
    auto digest = finalize();
    return hexEncode(digest.data(), digest.size());
}

std::string sha256Hex(const void* data, size_t size) {
    SHA256Hasher hasher;
    hasher.update(data, size);
    return hasher.finalizeHex();
}

std::string sha256Hex(std::string_view bytes) { return sha256Hex(bytes.data(), bytes.size()); }

std::string hexEncode(const void* data, size_t size, HexCase letters) {
    const char* digits = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0xA7 becomes "a7" in lower case.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

// Upper and lower case may be mixed, and "4f" gives 4 * 16 + 15 = 79. Empty text decodes to an
// empty vector, not to nullopt.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

// Length is not looked at: empty text and "abc" both pass.
bool isLowercaseHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace tesk
