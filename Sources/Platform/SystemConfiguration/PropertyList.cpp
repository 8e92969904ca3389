/*
 * Converts between XML property-list text and PlistValue trees with the help of libplist. Parsing
 * takes three steps: the library builds a node tree, StrictReading walks the text beside that tree
 * and refuses any place where its checks fail, and fromNode turns the tree into values.
 * Serialising builds a node tree from the values and lets the library write it. Both walks over
 * parsed nodes share one nesting limit, and a failure anywhere inside refuses the whole document.
 */
#include "Platform/SystemConfiguration/PropertyList.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

#include <plist/plist.h>

namespace tesk::platform {

namespace {

// plist_free releases a node with everything below it, so a Node may hold just the root of a tree;
// items fetched from a container stay the container's property.
struct NodeFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeFree>;

// Text from plist_to_xml goes back through the library's own release function.
struct XMLFree {
    void operator()(char* text) const { plist_to_xml_free(text); }
};

// Keys and iterators the library hands out are plain allocations.
struct CFree {
    void operator()(void* p) const { std::free(p); }
};

// Calls visit(key, item) for each entry of the dictionary node in its
// order (key null where the library has none) until visit answers false;
// false then, true after the last entry.
template <class Visit>
bool eachDictEntry(plist_t node, Visit&& visit) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    std::unique_ptr<void, CFree> iter(it);
    for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &rawKey, &item);
        // Takes over the key for this step alone. visit gets a borrowed pointer and must copy the
        // key if it wants to keep it.
        std::unique_ptr<char, CFree> key(rawKey);
        if (!item) return true;
        if (!visit(key.get(), item)) return false;
    }
}

// Copies the text so that the library's buffer can be released here; gives an empty string when
// the library produced none.
std::string xmlDocument(plist_t node) {
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &raw, &length);
    std::unique_ptr<char, XMLFree> text(raw);
    return text ? std::string(text.get(), length) : std::string();
}

// elementXML finds these two strings literally in the library's output, line breaks included, and
// toNode wraps raw elements in them. They must match what the library writes, or elementXML
// returns nothing.
constexpr const char* plistOpen = "<plist version=\"1.0\">\n";
constexpr const char* plistClose = "\n</plist>\n";

// The XML of one value on its own, without the document around it.
std::string elementXML(plist_t node) {
    // The copy is a root of its own, so a node from deep inside a container can be written as a
    // document.
    Node copy(plist_copy(node));
    std::string doc = xmlDocument(static_cast<plist_t>(copy.get()));
    auto start = doc.find(plistOpen);
    auto end = doc.rfind(plistClose);
    if (start == std::string::npos || end == std::string::npos) return {};
    // Moves past the opening tag and its line break, so the text between the markers remains, for
    // instance "<integer>-1</integer>".
    start += std::char_traits<char>::length(plistOpen);
    return end > start ? doc.substr(start, end - start) : std::string();
}

Node nodeFromXML(const std::string& xml) {
    // The library takes a 32-bit length; a longer text would be cut short by the cast below.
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
            // Adding hands the item over to the dictionary, so it must not be freed here. The same
            // holds for array items below.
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
        // The wrapped element is parsed like a small document, and release passes ownership to the
        // caller, as for the other nodes made here.
        return static_cast<plist_t>(nodeFromXML(std::string(plistOpen) + raw->xml + plistClose).release());
    }
    return nullptr;
}

// The root has depth 0 and each dictionary or array adds one, so depth 64 is still accepted and 65
// is refused. This bounds the recursion in fromNode and StrictReading::value.
constexpr int maxDepth = 64;

// The library keeps integers as 64 unsigned bits and knows from the text
// whether one was negative; a value above the signed range is refused.
bool fitsSigned(plist_t node, uint64_t bits) {
    if (bits <= uint64_t(std::numeric_limits<int64_t>::max())) return true;
    // Two values can share the same bits: -1 and 18446744073709551615 are both 64 ones. The
    // library's text tells them apart, and rfind from position 0 acts as a test of the beginning.
    return elementXML(node).rfind("<integer>-", 0) == 0;
}

// Nothing means refused, and it travels upwards: one bad item makes its container, and so the
// whole tree, fail instead of leaving a gap.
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
            // The cast brings a negative number back: bits 18446744073709551615 become -1.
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
        // Data and dates are kept as their XML element instead of being decoded; toNode parses
        // that text again when writing.
        case PLIST_DATE: return PlistValue(PlistRawElement{elementXML(node)});
        case PLIST_DICT: {
            PlistDictionary dict;
            // Returning false ends the walk at once, so a half-filled dictionary is dropped and
            // not returned.
            const bool whole = eachDictEntry(node, [&](const char* key, plist_t item) {
                auto value = fromNode(item, depth + 1);
                if (!value || !key) return false;
                dict[key] = std::move(*value);
                return true;
            });
            if (!whole) return std::nullopt;
            return PlistValue(std::move(dict));
        }
        case PLIST_ARRAY: {
            PlistArray arr;
            uint32_t size = plist_array_get_size(node);
            for (uint32_t i = 0; i < size; ++i) {
                // The fetched node still belongs to the array and is not freed here.
                auto value = fromNode(plist_array_get_item(node, i), depth + 1);
                if (!value) return std::nullopt;
                arr.push_back(std::move(*value));
            }
            return PlistValue(std::move(arr));
        }
        default: return std::nullopt;
    }
}

// The library reads leniently: "<integer>7x</integer>" as 7, a key without
// a value dropped, text around values skipped. A document counts only when
// it reads back strictly: every element of it, in order, says exactly what
// the library took from it, so a rewrite never loses or changes anything.
class StrictReading {
public:
    explicit StrictReading(const std::string& text) : s_(text) {}

    // Expects optional misc, the opening tag with whatever attributes it has, one value, the
    // closing tag and then nothing but misc. Other text left at the end makes the last comparison
    // false.
    bool document(plist_t root) {
        skipMisc();
        if (!startsWith("<plist")) return false;
        const size_t tagEnd = s_.find('>', pos_);
        if (tagEnd == std::string::npos) return false;
        pos_ = tagEnd + 1;
        if (!value(root, 0)) return false;
        skipMisc();
        if (!consume("</plist>")) return false;
        skipMisc();
        return pos_ == s_.size();
    }

private:
    // Near the end of the text compare sees fewer characters than p has and reports a difference,
    // so no separate length check is needed.
    bool startsWith(const char* p) const { return s_.compare(pos_, std::char_traits<char>::length(p), p) == 0; }
    bool consume(const char* p) {
        if (!startsWith(p)) return false;
        pos_ += std::char_traits<char>::length(p);
        return true;
    }
    // White space, the declaration, the document type and comments.
    void skipMisc() {
        for (;;) {
            while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
                ++pos_;
            // The comment form must be tested first because it also begins with "<!". Otherwise
            // "<!-- a > b -->" would end at the first '>' and leave " b -->" behind.
            const char* close = startsWith("<!--") ? "-->" : startsWith("<?") ? "?>" : startsWith("<!") ? ">" : nullptr;
            if (!close) return;
            const size_t end = s_.find(close, pos_);
            pos_ = end == std::string::npos ? s_.size() : end + std::char_traits<char>::length(close);
        }
    }

    // The raw text up to the closing tag, which must contain no markup.
    std::optional<std::string> rawText(const char* closing) {
        // The position moves on success alone; a failure leaves it where it was.
        const size_t end = s_.find(closing, pos_);
        if (end == std::string::npos) return std::nullopt;
        std::string raw = s_.substr(pos_, end - pos_);
        // Text such as "7<b/>" before the closing tag is refused, and so is a comment placed
        // inside a value.
        if (raw.find('<') != std::string::npos) return std::nullopt;
        pos_ = end + std::char_traits<char>::length(closing);
        return raw;
    }

    // Text with its entities replaced.
    std::optional<std::string> text(const char* closing) {
        auto raw = rawText(closing);
        if (!raw) return std::nullopt;
        std::string out;
        for (size_t i = 0; i < raw->size(); ++i) {
            if ((*raw)[i] != '&') {
                out += (*raw)[i];
                continue;
            }
            // A '&' without a later ';' is refused, as are names outside the five below, including
            // numeric references such as "&#65;".
            const size_t semi = raw->find(';', i);
            if (semi == std::string::npos) return std::nullopt;
            const std::string entity = raw->substr(i + 1, semi - i - 1);
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else return std::nullopt;
            // Jumps to the ';' so that replaced text is not read again: "&amp;lt;" yields "&lt;"
            // and not "<".
            i = semi;
        }
        return out;
    }

    // expected is what the library holds; the text must say the same after its entities are
    // replaced. A null empty means that the self-closing form is not accepted, as for keys.
    bool stringElement(const std::string& expected, const char* open, const char* empty, const char* close) {
        if (empty && consume(empty)) return expected.empty();
        if (!consume(open)) return false;
        auto t = text(close);
        return t && *t == expected;
    }

    // bits is the library's unsigned form of the number, so a negative text has to be turned into
    // that form before comparing.
    bool integerElement(uint64_t bits) {
        if (!consume("<integer>")) return false;
        auto t = rawText("</integer>");
        if (!t || t->empty()) return false;
        const bool negative = (*t)[0] == '-';
        const char* first = t->data() + (negative ? 1 : 0);
        const char* last = t->data() + t->size();
        uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(first, last, magnitude);
        // The test for an empty range comes before first is read, which covers a lone "-". Text
        // like "7x" stops before last, and a number too large for 64 bits sets ec; both are
        // refused.
        if (first == last || ec != std::errc() || end != last || !std::isdigit(static_cast<unsigned char>(*first)))
            return false;
        // For "-7" the magnitude is 7 and 0 - 7 wraps to 18446744073709551609, the same 64 bits as
        // a signed -7.
        return (negative ? uint64_t(0) - magnitude : magnitude) == bits;
    }

    bool realElement() {
        if (!consume("<real>")) return false;
        auto t = rawText("</real>");
        // strtod would skip leading blanks by itself, so they are refused beforehand.
        if (!t || t->empty() || std::isspace(static_cast<unsigned char>((*t)[0]))) return false;
        char* end = nullptr;
        std::strtod(t->c_str(), &end);
        // The number must reach the end of the text: for "1.5x" strtod stops at the x and the
        // element is refused.
        return end == t->c_str() + t->size();
    }

    bool dataElement() {
        if (!consume("<data>")) return false;
        auto t = rawText("</data>");
        if (!t) return false;
        // White space is let through because the encoded text may be broken over several lines.
        for (char c : *t) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=' &&
                !std::isspace(static_cast<unsigned char>(c)))
                return false;
        }
        return true;
    }

    bool dateElement() {
        if (!consume("<date>")) return false;
        auto t = rawText("</date>");
        // A pattern of 20 characters: each 'd' stands for one digit, and the others must appear
        // literally.
        static constexpr const char* form = "dddd-dd-ddTdd:dd:ddZ";
        if (!t || t->size() != std::char_traits<char>::length(form)) return false;
        for (size_t i = 0; i < t->size(); ++i) {
            if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>((*t)[i])) : (*t)[i] != form[i]) return false;
        }
        return true;
    }

    // The type the library gave the node decides which tag must come next in the text. Misc before
    // a value is skipped here, so callers need not do it.
    bool value(plist_t node, int depth) {
        if (depth > maxDepth) return false;
        skipMisc();
        switch (plist_get_node_type(node)) {
            case PLIST_BOOLEAN: {
                uint8_t b = 0;
                plist_get_bool_val(node, &b);
                return consume(b ? "<true/>" : "<false/>");
            }
            case PLIST_UINT: {
                uint64_t bits = 0;
                plist_get_uint_val(node, &bits);
                return integerElement(bits);
            }
            case PLIST_REAL: return realElement();
            case PLIST_STRING: {
                uint64_t length = 0;
                const char* p = plist_get_string_ptr(node, &length);
                // Both "<string></string>" and "<string/>" match an empty string.
                return stringElement(p ? std::string(p, length) : std::string(), "<string>", "<string/>", "</string>");
            }
            case PLIST_DATA: return dataElement();
            case PLIST_DATE: return dateElement();
            case PLIST_UID: {
                // Written as a dictionary of one integer.
                uint64_t uid = 0;
                plist_get_uid_val(node, &uid);
                if (!consume("<dict>")) return false;
                skipMisc();
                if (!stringElement("CF$UID", "<key>", nullptr, "</key>")) return false;
                skipMisc();
                if (!integerElement(uid)) return false;
                skipMisc();
                return consume("</dict>");
            }
            case PLIST_DICT: {
                // The short form is right just for an empty dictionary; with entries in the node
                // the two disagree.
                if (consume("<dict/>")) return plist_dict_get_size(node) == 0;
                if (!consume("<dict>")) return false;
                // Text and node advance together, entry by entry, so keys must stand in the order
                // in which the library returns them.
                const bool whole = eachDictEntry(node, [&](const char* key, plist_t item) {
                    skipMisc();
                    return key && stringElement(key, "<key>", nullptr, "</key>") && value(item, depth + 1);
                });
                if (!whole) return false;
                skipMisc();
                // An entry in the text that the library does not hold stands where this tag is
                // expected and makes the document fail.
                return consume("</dict>");
            }
            case PLIST_ARRAY: {
                if (consume("<array/>")) return plist_array_get_size(node) == 0;
                if (!consume("<array>")) return false;
                const uint32_t size = plist_array_get_size(node);
                for (uint32_t i = 0; i < size; ++i) {
                    if (!value(plist_array_get_item(node, i), depth + 1)) return false;
                }
                skipMisc();
                return consume("</array>");
            }
            default: return false;
        }
    }

    // A reference, so the text must outlive the reader; parse uses it within a single expression.
    const std::string& s_;
    // Stays at or below the size of the text, which compare requires: a start beyond the end would
    // throw std::out_of_range.
    size_t pos_ = 0;
};

}  // namespace

// The node tree lives just long enough to be written and is freed on return.
std::string PropertyList::serialize(const PlistDictionary& root) {
    Node node(toNode(PlistValue(root)));
    return xmlDocument(static_cast<plist_t>(node.get()));
}

// Nothing is returned for text the library cannot parse, for a root other than a dictionary, and
// for a document that fails the strict reading or the conversion.
std::optional<PlistDictionary> PropertyList::parse(const std::string& xml) {
    // Only the XML form: a binary list was never a file of this store.
    Node node = nodeFromXML(xml);
    if (!node || plist_get_node_type(static_cast<plist_t>(node.get())) != PLIST_DICT) return std::nullopt;
    if (!StrictReading(xml).document(static_cast<plist_t>(node.get()))) return std::nullopt;
    auto value = fromNode(static_cast<plist_t>(node.get()), 0);
    if (!value) return std::nullopt;
    // The dereference relies on the root type checked above: fromNode returns a dictionary for
    // such a node or nothing at all.
    return *value->get<PlistDictionary>();
}

}  // namespace tesk::platform
