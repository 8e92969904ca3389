/*
 * Turns JSON text into values whose type and range are checked, throwing JSONDecodingError through
 * one helper at the first mismatch. A caller parses the text into an object, then fetches fields
 * from it. The require and optional readers first look up the key, then pass what they found to
 * the matching value reader, which decides whether the type fits. The key handed along serves the
 * error message only, so a value reader also works on an element that has no key of its own. No
 * state is kept between calls.
 */
#include "TeskEngineCore/Foundation/JSONReader.hpp"

#include <cmath>
#include <limits>

namespace tesk {

using nlohmann::json;
using Kind = JSONDecodingError::Kind;

// Leaves out the parts that are empty: a missing "name" reads keyNotFound("name"): no value
// associated with key, while a parse failure, which has no key, reads dataCorrupted: the data is
// not valid JSON.
std::string JSONDecodingError::description() const {
    std::string text;
    switch (kind_) {
        case Kind::dataCorrupted: text = "dataCorrupted"; break;
        case Kind::keyNotFound: text = "keyNotFound"; break;
        case Kind::typeMismatch: text = "typeMismatch"; break;
        case Kind::valueNotRepresentable: text = "valueNotRepresentable"; break;
    }
    if (!key_.empty()) text += "(\"" + key_ + "\")";
    if (!detail_.empty()) text += ": " + detail_;
    return text;
}

namespace JSONReader {

namespace {
[[noreturn]] void fail(Kind kind, std::string_view key, std::string detail) {
    throw JSONDecodingError(kind, std::string(key), std::move(detail));
}

// A float is taken only when it holds a whole number (1.0 is 1, 1.5 is not).
std::optional<long double> wholeFloat(const json& value) {
    double d = value.get<double>();
    // Truncating infinity gives infinity again, so without the finiteness test it would pass as a
    // whole number.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    return static_cast<long double>(d);
}
}  // namespace

json parseObject(std::string_view bytes) {
    // The false turns off the parser's own exceptions: bad or empty text comes back as a discarded
    // value, which the next line turns into this reader's error type.
    json doc = json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) fail(Kind::dataCorrupted, "", "the data is not valid JSON");
    if (!doc.is_object()) fail(Kind::typeMismatch, "", "expected a JSON object");
    return doc;
}

const json& objectValue(const json& value, std::string_view key) {
    if (!value.is_object()) fail(Kind::typeMismatch, key, "expected an object");
    return value;
}

const json& arrayValue(const json& value, std::string_view key) {
    if (!value.is_array()) fail(Kind::typeMismatch, key, "expected an array");
    return value;
}

// The result refers into the object, which must outlive it. A null that is present is returned, so
// requireString reports it as a typeMismatch, not as keyNotFound.
const json& require(const json& object, std::string_view key) {
    if (!object.is_object()) fail(Kind::typeMismatch, key, "expected an object");
    auto it = object.find(key);
    if (it == object.end()) fail(Kind::keyNotFound, key, "no value associated with key");
    return *it;
}

const json* optionalValue(const json& object, std::string_view key) {
    if (!object.is_object()) fail(Kind::typeMismatch, key, "expected an object");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string stringValue(const json& value, std::string_view key) {
    if (!value.is_string()) fail(Kind::typeMismatch, key, "expected a string");
    return value.get<std::string>();
}

bool boolValue(const json& value, std::string_view key) {
    if (!value.is_boolean()) fail(Kind::typeMismatch, key, "expected a boolean");
    return value.get<bool>();
}

int64_t int64Value(const json& value, std::string_view key, Floats floats) {
    static const std::string range = "number does not fit a signed 64-bit integer";
    // Must come before the is_number_integer test, which is true for unsigned values too:
    // 9223372036854775808 would pass there and turn negative.
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail(Kind::valueNotRepresentable, key, range);
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float() && floats == Floats::wholeAccepted) {
        auto whole = wholeFloat(value);
        // The upper bound is exclusive because a double cannot hold 9223372036854775807: written
        // with ".0" it rounds up to 9223372036854775808 and is refused, while the lower bound is
        // exact and accepted. A fraction such as 1.5 ends here as well, under the same range
        // message.
        if (!whole || *whole < -9223372036854775808.0L || *whole >= 9223372036854775808.0L)
            fail(Kind::valueNotRepresentable, key, range);
        return static_cast<int64_t>(*whole);
    }
    if (value.is_number_float()) fail(Kind::typeMismatch, key, "expected an integer");
    fail(Kind::typeMismatch, key, "expected a number");
}

uint64_t uint64Value(const json& value, std::string_view key, Floats floats) {
    static const std::string range = "number does not fit an unsigned 64-bit integer";
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        int64_t i = value.get<int64_t>();
        // Parsed text gets here only with negative numbers, but a value built in code from a
        // signed 5 does too and is taken.
        if (i < 0) fail(Kind::valueNotRepresentable, key, range);
        return static_cast<uint64_t>(i);
    }
    if (value.is_number_float() && floats == Floats::wholeAccepted) {
        auto whole = wholeFloat(value);
        if (!whole || *whole < 0 || *whole >= 18446744073709551616.0L) fail(Kind::valueNotRepresentable, key, range);
        return static_cast<uint64_t>(*whole);
    }
    if (value.is_number_float()) fail(Kind::typeMismatch, key, "expected an integer");
    fail(Kind::typeMismatch, key, "expected a number");
}

std::map<std::string, std::string> stringMapValue(const json& value, std::string_view key) {
    objectValue(value, key);
    std::map<std::string, std::string> result;
    // Errors name the inner key: {"a": 1} fails as a typeMismatch under "a", not under the key of
    // the map.
    for (auto it = value.begin(); it != value.end(); ++it) result[it.key()] = stringValue(it.value(), it.key());
    return result;
}

std::string requireString(const json& o, std::string_view key) { return stringValue(require(o, key), key); }
bool requireBool(const json& o, std::string_view key) { return boolValue(require(o, key), key); }
int64_t requireInt64(const json& o, std::string_view key, Floats floats) { return int64Value(require(o, key), key, floats); }
uint64_t requireUInt64(const json& o, std::string_view key, Floats floats) {
    return uint64Value(require(o, key), key, floats);
}

// Only a missing or null field gives nullopt; a value of another type still throws.
std::optional<std::string> optionalString(const json& o, std::string_view key) {
    if (const json* v = optionalValue(o, key)) return stringValue(*v, key);
    return std::nullopt;
}

}  // namespace JSONReader

}  // namespace tesk
