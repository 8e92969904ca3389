#pragma once

// Strict JSON field readers and the file writes shared by the machine and
// image records. nlohmann converts -1 and 1.5 into unsigned fields silently,
// so every reader here checks the JSON type and range itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/TeskEngineError.hpp"

namespace tesk::coding {

// The decoder's error: what was wrong and under which key.
class DecodingError : public PlainError {
public:
    enum class Kind { dataCorrupted, keyNotFound, typeMismatch, valueNotRepresentable };
    DecodingError(Kind kind, std::string key, std::string detail = {})
        : kind_(kind), key_(std::move(key)), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string key_;
    std::string detail_;
};

// The document must be a JSON object; parse failures become dataCorrupted.
nlohmann::json parseObject(const std::string& bytes);

const nlohmann::json& require(const nlohmann::json& object, const std::string& key);
// nullopt when the key is missing or null.
const nlohmann::json* optionalValue(const nlohmann::json& object, const std::string& key);

std::string stringValue(const nlohmann::json& value, const std::string& key);
bool boolValue(const nlohmann::json& value, const std::string& key);
int64_t int64Value(const nlohmann::json& value, const std::string& key);
uint64_t uint64Value(const nlohmann::json& value, const std::string& key);
std::vector<uint8_t> base64Value(const nlohmann::json& value, const std::string& key);

std::string requireString(const nlohmann::json& o, const std::string& key);
bool requireBool(const nlohmann::json& o, const std::string& key);
int64_t requireInt64(const nlohmann::json& o, const std::string& key);
uint64_t requireUInt64(const nlohmann::json& o, const std::string& key);
std::optional<std::string> optionalString(const nlohmann::json& o, const std::string& key);

// Standard Base64 with padding (RFC 4648 section 4); decoding is strict.
std::string base64Encode(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> base64Decode(const std::string& text);

// A new random UUID in its 36-character upper-case text form.
std::string newUUIDString();

// Compact dump with sorted keys.
std::string encode(const nlohmann::json& value);

// Whole-file read; failures raise std::system_error naming the path.
std::string readFile(const std::filesystem::path& path);
// Writes over the file in place, keeping its inode (locks other processes
// hold on it stay valid): creates it when missing, truncates it to the new
// length after the write. Raises on any failure.
void writeInPlace(const std::filesystem::path& path, const std::string& bytes);
// Writes a temporary file beside the target and renames it into place, so
// that readers see either the old or the new content.
void writeAtomically(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tesk::coding
