#pragma once

// Property-list values and their XML form, as the preferences store keeps
// them on disk (and the bundles their Info.plist and launch agents). The
// library libplist reads and writes the XML; only the XML form is read.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tesk::platform {

struct PlistValue;
using PlistDictionary = std::map<std::string, PlistValue>;
using PlistArray = std::vector<PlistValue>;

// An element this layer does not interpret (data, date), kept as its XML text
// and written back with the same value.
struct PlistRawElement {
    std::string xml;
    bool operator==(const PlistRawElement&) const = default;
};

struct PlistValue {
    using Storage = std::variant<std::string, int64_t, double, bool, PlistDictionary, PlistArray, PlistRawElement>;
    Storage value;

    PlistValue() : value(std::string()) {}
    PlistValue(std::string s) : value(std::move(s)) {}
    PlistValue(const char* s) : value(std::string(s)) {}
    PlistValue(int64_t n) : value(n) {}
    PlistValue(int32_t n) : value(int64_t(n)) {}
    PlistValue(double d) : value(d) {}
    PlistValue(bool b) : value(b) {}
    PlistValue(PlistDictionary d) : value(std::move(d)) {}
    PlistValue(PlistArray a) : value(std::move(a)) {}
    PlistValue(PlistRawElement r) : value(std::move(r)) {}

    template <typename T>
    const T* get() const { return std::get_if<T>(&value); }
    bool operator==(const PlistValue& other) const { return value == other.value; }
};

class PropertyList {
public:
    // The XML document of one top-level dictionary.
    static std::string serialize(const PlistDictionary& root);
    // Nullopt when the text is no property list whose top level is a dictionary.
    static std::optional<PlistDictionary> parse(const std::string& xml);
};

}  // namespace tesk::platform
