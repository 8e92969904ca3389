/*
 * Turns image and machine details into printable lists. Each outputRecord overload flattens one
 * value into ordered name and text pairs plus a JSON object, and renderList passes the records to
 * the JSON or the table renderer, which each read only their half. The table takes its columns
 * from the first record and finds later cells by position, so the records of one list must share a
 * field order.
 */
#include "TeskEngine/Formatter/OutputFormat.hpp"

#include <algorithm>
#include <cctype>

namespace tesk::cli {

const char* outputFormatRawValue(OutputFormat format) {
    switch (format) {
        case OutputFormat::table: return "table";
        case OutputFormat::json: return "json";
        case OutputFormat::wide: return "wide";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new format lacks its case.
    return "table";
}

std::optional<OutputFormat> outputFormatFromRawValue(const std::string& text) {
    // A format missing from this list is refused as unknown even if outputFormatRawValue can spell
    // it.
    for (auto f : {OutputFormat::table, OutputFormat::json, OutputFormat::wide})
        if (text == outputFormatRawValue(f)) return f;
    return std::nullopt;
}

std::vector<std::string> outputFormatRawValues() { return {"table", "json", "wide"}; }

OutputRecord outputRecord(const ImageDetails& d) {
    return OutputRecord{{{"image", d.image}, {"tag", d.tag}, {"imageID", d.imageID}, {"spaceUsed", d.spaceUsed}, {"size", d.size}},
                        d.toJSON()};
}

OutputRecord outputRecord(const VMDetails& d) {
    nlohmann::json json = d.toJSON();
    // Absent optional values are left out of the listing's JSON.
    for (const char* key : {"ip", "metadata"})
        if (json.contains(key) && json[key].is_null()) json.erase(key);
    // A table cell needs some text, so absent optionals become empty strings here.
    return OutputRecord{{{"name", d.name},
                         {"cpu", std::to_string(d.cpu)},
                         {"memory", d.memoryText()},
                         {"state", d.state},
                         {"ip", d.ip.value_or("")},
                         {"metadata", d.metadata.value_or("")},
                         {"displayWidth", std::to_string(d.displayWidth)},
                         {"displayHeight", std::to_string(d.displayHeight)},
                         {"displayDPI", std::to_string(d.displayDPI)},
                         {"macAddress", d.macAddress.string()}},
                        std::move(json)};
}

std::string columnTitle(const std::string& name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        out += c;
        // Matches of "([a-z])([A-Z])" taken left to right without overlap.
        if (c >= 'a' && c <= 'z' && i + 1 < name.size() && name[i + 1] >= 'A' && name[i + 1] <= 'Z') {
            out += '-';
            out += name[i + 1];
            // Skips the capital just copied: in "imageID" the pair "eI" becomes "e-I", and "D"
            // then follows a capital and gets no hyphen.
            ++i;
        }
    }
    // Upper-casing waits until the hyphens are in, because the letter case marks the word
    // boundaries.
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {

// Characters, not bytes: continuation bytes of UTF-8 do not count.
size_t displayLength(const std::string& s) {
    // "é" is the bytes C3 A9; A9 masked with C0 gives 80 and is skipped, so the count is 1.
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string trimmed(const std::string& s) {
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    auto b = std::find_if_not(s.begin(), s.end(), isSpace);
    auto e = std::find_if_not(s.rbegin(), s.rend(), isSpace).base();
    // For a string of nothing but spaces b is the end and e the beginning, so the test also covers
    // that case.
    return b < e ? std::string(b, e) : std::string();
}

std::string renderJSON(const std::vector<OutputRecord>& items) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& item : items) array.push_back(item.json);
    try {
        return array.dump(2);  // objects keep their keys sorted; slashes are never escaped
    } catch (const nlohmann::json::exception&) {
        // dump throws on a string that is not valid UTF-8; the whole list then renders as empty
        // text.
        return "";
    }
}

std::string renderTable(const std::vector<OutputRecord>& items, const std::optional<std::vector<std::string>>& filtered) {
    if (items.empty()) return "";
    std::vector<size_t> columns;
    const auto& first = items.front().fields;
    for (size_t i = 0; i < first.size(); ++i) {
        // The filter holds raw field names such as "imageID", not column titles; names that match
        // no field are ignored.
        if (!filtered || std::find(filtered->begin(), filtered->end(), first[i].first) != filtered->end())
            columns.push_back(i);
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> titles;
    for (auto c : columns) titles.push_back(columnTitle(first[c].first));
    rows.push_back(titles);
    for (const auto& item : items) {
        std::vector<std::string> row;
        for (auto c : columns) row.push_back(c < item.fields.size() ? item.fields[c].second : "");
        rows.push_back(std::move(row));
    }
    std::vector<size_t> widths(columns.size(), 0);
    // The titles are the first row, so a column is at least as wide as its title.
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayLength(row[i]));
    std::string text;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0) text += ' ';
            text += row[i];
            // Cannot underflow, since the width is the maximum over these same rows: width 5 and
            // "ab" add 3 spaces.
            text.append(widths[i] - displayLength(row[i]), ' ');
        }
        text += '\n';
    }
    return trimmed(text);
}

}  // namespace

std::string renderList(OutputFormat format, const std::vector<OutputRecord>& items,
                       const std::optional<std::vector<std::string>>& filtered) {
    // JSON ignores the filter; wide takes the same path as table.
    if (format == OutputFormat::json) return renderJSON(items);
    return renderTable(items, filtered);
}

}  // namespace tesk::cli
