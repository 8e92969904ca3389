#pragma once

// Strict typed readers for JSON fields. nlohmann converts -1 and 1.5 into
// unsigned fields silently, so every reader checks the JSON type and range
// itself and reports one error type; callers map it to their own error case
// where they have one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

// What was wrong and under which key.
class JSONDecodingError : public PlainError {
public:
    enum class Kind { dataCorrupted, keyNotFound, typeMismatch, valueNotRepresentable };
    JSONDecodingError(Kind kind, std::string key, std::string detail = {})
        : kind_(kind), key_(std::move(key)), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }
    const std::string& detail() const { return detail_; }
    // kind("key"): detail
    std::string description() const override;

private:
    Kind kind_;
    std::string key_;
    std::string detail_;
};

namespace JSONReader {

// The document must be a JSON object; parse failures are dataCorrupted.
nlohmann::json parseObject(std::string_view bytes);

// Objects only: anything else is a typeMismatch under `key`.
const nlohmann::json& objectValue(const nlohmann::json& value, std::string_view key);
const nlohmann::json& arrayValue(const nlohmann::json& value, std::string_view key);

// The value under key of an object; keyNotFound when absent.
const nlohmann::json& require(const nlohmann::json& object, std::string_view key);
// nullptr when the key is missing or null.
const nlohmann::json* optionalValue(const nlohmann::json& object, std::string_view key);

enum class Floats { wholeAccepted, rejected };

std::string stringValue(const nlohmann::json& value, std::string_view key);
bool boolValue(const nlohmann::json& value, std::string_view key);
// A float holding a whole number (1.0) is taken unless floats are rejected.
int64_t int64Value(const nlohmann::json& value, std::string_view key, Floats floats = Floats::wholeAccepted);
uint64_t uint64Value(const nlohmann::json& value, std::string_view key, Floats floats = Floats::wholeAccepted);
// An object of strings only.
std::map<std::string, std::string> stringMapValue(const nlohmann::json& value, std::string_view key);

std::string requireString(const nlohmann::json& object, std::string_view key);
bool requireBool(const nlohmann::json& object, std::string_view key);
int64_t requireInt64(const nlohmann::json& object, std::string_view key, Floats floats = Floats::wholeAccepted);
uint64_t requireUInt64(const nlohmann::json& object, std::string_view key, Floats floats = Floats::wholeAccepted);
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);

}  // namespace JSONReader

}  // namespace tesk
