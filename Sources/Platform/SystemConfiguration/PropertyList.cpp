#include "Platform/SystemConfiguration/PropertyList.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace tesk::platform {

namespace {

std::string escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

void write(std::string& out, const PlistValue& v, int depth) {
    std::string indent(depth, '\t');
    if (auto s = v.get<std::string>()) {
        out += indent + "<string>" + escape(*s) + "</string>\n";
    } else if (auto n = v.get<int64_t>()) {
        out += indent + "<integer>" + std::to_string(*n) + "</integer>\n";
    } else if (auto d = v.get<double>()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        out += indent + "<real>" + buf + "</real>\n";
    } else if (auto b = v.get<bool>()) {
        out += indent + (*b ? "<true/>\n" : "<false/>\n");
    } else if (auto dict = v.get<PlistDictionary>()) {
        if (dict->empty()) {
            out += indent + "<dict/>\n";
            return;
        }
        out += indent + "<dict>\n";
        for (const auto& [key, value] : *dict) {
            out += indent + "\t<key>" + escape(key) + "</key>\n";
            write(out, value, depth + 1);
        }
        out += indent + "</dict>\n";
    } else if (auto arr = v.get<PlistArray>()) {
        if (arr->empty()) {
            out += indent + "<array/>\n";
            return;
        }
        out += indent + "<array>\n";
        for (const auto& value : *arr) write(out, value, depth + 1);
        out += indent + "</array>\n";
    } else if (auto raw = v.get<PlistRawElement>()) {
        out += indent + raw->xml + "\n";
    }
}

// A small recursive-descent reader of the XML subset that property lists use.
class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    std::optional<PlistDictionary> document() {
        skipMisc();
        if (!startsWith("<plist")) return std::nullopt;
        auto tagEnd = s_.find('>', pos_);
        if (tagEnd == std::string::npos) return std::nullopt;
        pos_ = tagEnd + 1;
        auto root = value(0);
        if (!root) return std::nullopt;
        skipSpace();
        if (!consume("</plist>")) return std::nullopt;
        skipMisc();
        if (pos_ != s_.size()) return std::nullopt;
        auto dict = root->get<PlistDictionary>();
        if (!dict) return std::nullopt;
        return *dict;
    }

private:
    static constexpr int maxDepth = 64;

    bool startsWith(const char* p) const { return s_.compare(pos_, std::char_traits<char>::length(p), p) == 0; }
    bool consume(const char* p) {
        if (!startsWith(p)) return false;
        pos_ += std::char_traits<char>::length(p);
        return true;
    }
    void skipSpace() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // White space, the XML declaration, the document type and comments.
    void skipMisc() {
        for (;;) {
            skipSpace();
            if (startsWith("<?")) {
                auto e = s_.find("?>", pos_);
                pos_ = e == std::string::npos ? s_.size() : e + 2;
            } else if (startsWith("<!--")) {
                auto e = s_.find("-->", pos_);
                pos_ = e == std::string::npos ? s_.size() : e + 3;
            } else if (startsWith("<!")) {
                auto e = s_.find('>', pos_);
                pos_ = e == std::string::npos ? s_.size() : e + 1;
            } else {
                return;
            }
        }
    }

    std::optional<std::string> text(const std::string& closing) {
        auto e = s_.find(closing, pos_);
        if (e == std::string::npos) return std::nullopt;
        std::string raw = s_.substr(pos_, e - pos_);
        pos_ = e + closing.size();
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                if (raw[i] == '<') return std::nullopt;
                out += raw[i];
                continue;
            }
            auto semi = raw.find(';', i);
            if (semi == std::string::npos) return std::nullopt;
            std::string ent = raw.substr(i + 1, semi - i - 1);
            if (ent == "amp") out += '&';
            else if (ent == "lt") out += '<';
            else if (ent == "gt") out += '>';
            else if (ent == "quot") out += '"';
            else if (ent == "apos") out += '\'';
            else return std::nullopt;
            i = semi;
        }
        return out;
    }

    std::optional<PlistValue> value(int depth) {
        if (depth > maxDepth) return std::nullopt;
        skipMisc();
        if (consume("<string/>")) return PlistValue(std::string());
        if (consume("<string>")) {
            auto t = text("</string>");
            if (!t) return std::nullopt;
            return PlistValue(*t);
        }
        if (consume("<integer>")) {
            auto t = text("</integer>");
            if (!t) return std::nullopt;
            std::string digits = *t;
            if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
            int64_t n = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
            return PlistValue(n);
        }
        if (consume("<real>")) {
            auto t = text("</real>");
            if (!t) return std::nullopt;
            char* end = nullptr;
            double d = std::strtod(t->c_str(), &end);
            if (t->empty() || end != t->c_str() + t->size()) return std::nullopt;
            return PlistValue(d);
        }
        if (consume("<true/>")) return PlistValue(true);
        if (consume("<false/>")) return PlistValue(false);
        if (consume("<dict/>")) return PlistValue(PlistDictionary{});
        if (consume("<array/>")) return PlistValue(PlistArray{});
        if (consume("<dict>")) {
            PlistDictionary dict;
            for (;;) {
                skipMisc();
                if (consume("</dict>")) return PlistValue(std::move(dict));
                if (!consume("<key>")) return std::nullopt;
                auto key = text("</key>");
                if (!key) return std::nullopt;
                auto v = value(depth + 1);
                if (!v) return std::nullopt;
                dict[*key] = std::move(*v);
            }
        }
        if (consume("<array>")) {
            PlistArray arr;
            for (;;) {
                skipMisc();
                if (consume("</array>")) return PlistValue(std::move(arr));
                auto v = value(depth + 1);
                if (!v) return std::nullopt;
                arr.push_back(std::move(*v));
            }
        }
        for (const char* tag : {"data", "date"}) {
            std::string open = std::string("<") + tag + ">";
            std::string close = std::string("</") + tag + ">";
            if (startsWith(open.c_str())) {
                auto e = s_.find(close, pos_);
                if (e == std::string::npos) return std::nullopt;
                std::string xml = s_.substr(pos_, e + close.size() - pos_);
                pos_ = e + close.size();
                return PlistValue(PlistRawElement{xml});
            }
        }
        return std::nullopt;
    }

    const std::string& s_;
    size_t pos_ = 0;
};

}  // namespace

std::string PropertyList::serialize(const PlistDictionary& root) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\">\n";
    write(out, PlistValue(root), 0);
    out += "</plist>\n";
    return out;
}

std::optional<PlistDictionary> PropertyList::parse(const std::string& xml) {
    return Reader(xml).document();
}

}  // namespace tesk::platform
