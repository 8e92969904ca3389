#include "Platform/SystemConfiguration/PropertyList.hpp"

#include <cstdlib>
#include <limits>
#include <memory>

#include <plist/plist.h>

namespace tesk::platform {

namespace {

struct NodeFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeFree>;

struct XMLFree {
    void operator()(char* text) const { plist_to_xml_free(text); }
};

// Keys and iterators the library hands out are plain allocations.
struct CFree {
    void operator()(void* p) const { std::free(p); }
};

std::string xmlDocument(plist_t node) {
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &raw, &length);
    std::unique_ptr<char, XMLFree> text(raw);
    return text ? std::string(text.get(), length) : std::string();
}

constexpr const char* plistOpen = "<plist version=\"1.0\">\n";
constexpr const char* plistClose = "\n</plist>\n";

// The XML of one value on its own, without the document around it.
std::string elementXML(plist_t node) {
    Node copy(plist_copy(node));
    std::string doc = xmlDocument(static_cast<plist_t>(copy.get()));
    auto start = doc.find(plistOpen);
    auto end = doc.rfind(plistClose);
    if (start == std::string::npos || end == std::string::npos) return {};
    start += std::char_traits<char>::length(plistOpen);
    return end > start ? doc.substr(start, end - start) : std::string();
}

Node nodeFromXML(const std::string& xml) {
    if (xml.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
    plist_t node = nullptr;
    plist_from_xml(xml.data(), uint32_t(xml.size()), &node);
    return Node(node);
}

// Null for a raw element whose text is no property-list value; the value is
// then left out, as a reader could not have read it back.
plist_t toNode(const PlistValue& v) {
    if (auto s = v.get<std::string>()) return plist_new_string(s->c_str());
    if (auto n = v.get<int64_t>()) return plist_new_uint(uint64_t(*n));
    if (auto d = v.get<double>()) return plist_new_real(*d);
    if (auto b = v.get<bool>()) return plist_new_bool(*b ? 1 : 0);
    if (auto dict = v.get<PlistDictionary>()) {
        plist_t node = plist_new_dict();
        for (const auto& [key, value] : *dict) {
            if (plist_t item = toNode(value)) plist_dict_set_item(node, key.c_str(), item);
        }
        return node;
    }
    if (auto arr = v.get<PlistArray>()) {
        plist_t node = plist_new_array();
        for (const auto& value : *arr) {
            if (plist_t item = toNode(value)) plist_array_append_item(node, item);
        }
        return node;
    }
    if (auto raw = v.get<PlistRawElement>()) {
        return static_cast<plist_t>(nodeFromXML(std::string(plistOpen) + raw->xml + plistClose).release());
    }
    return nullptr;
}

constexpr int maxDepth = 64;

// The library keeps integers as 64 unsigned bits and knows from the text
// whether one was negative; a value above the signed range is refused.
bool fitsSigned(plist_t node, uint64_t bits) {
    if (bits <= uint64_t(std::numeric_limits<int64_t>::max())) return true;
    return elementXML(node).rfind("<integer>-", 0) == 0;
}

std::optional<PlistValue> fromNode(plist_t node, int depth) {
    if (depth > maxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PlistValue(b != 0);
        }
        case PLIST_UINT: {
            uint64_t bits = 0;
            plist_get_uint_val(node, &bits);
            if (!fitsSigned(node, bits)) return std::nullopt;
            return PlistValue(int64_t(bits));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PlistValue(d);
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            return PlistValue(s ? std::string(s, length) : std::string());
        }
        case PLIST_UID: {
            // The archiver's reference form, a dictionary in the XML.
            uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            return PlistValue(PlistDictionary{{"CF$UID", PlistValue(int64_t(uid))}});
        }
        case PLIST_DATA:
        case PLIST_DATE: return PlistValue(PlistRawElement{elementXML(node)});
        case PLIST_DICT: {
            PlistDictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            std::unique_ptr<void, CFree> iter(it);
            for (;;) {
                char* rawKey = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &rawKey, &item);
                std::unique_ptr<char, CFree> key(rawKey);
                if (!item) return PlistValue(std::move(dict));
                auto value = fromNode(item, depth + 1);
                if (!value || !key) return std::nullopt;
                dict[key.get()] = std::move(*value);
            }
        }
        case PLIST_ARRAY: {
            PlistArray arr;
            uint32_t size = plist_array_get_size(node);
            for (uint32_t i = 0; i < size; ++i) {
                auto value = fromNode(plist_array_get_item(node, i), depth + 1);
                if (!value) return std::nullopt;
                arr.push_back(std::move(*value));
            }
            return PlistValue(std::move(arr));
        }
        default: return std::nullopt;
    }
}

}  // namespace

std::string PropertyList::serialize(const PlistDictionary& root) {
    Node node(toNode(PlistValue(root)));
    return xmlDocument(static_cast<plist_t>(node.get()));
}

std::optional<PlistDictionary> PropertyList::parse(const std::string& xml) {
    // Only the XML form: a binary list was never a file of this store.
    Node node = nodeFromXML(xml);
    if (!node || plist_get_node_type(static_cast<plist_t>(node.get())) != PLIST_DICT) return std::nullopt;
    auto value = fromNode(static_cast<plist_t>(node.get()), 0);
    if (!value) return std::nullopt;
    return *value->get<PlistDictionary>();
}

}  // namespace tesk::platform
