#pragma once

// The list formats of the -o/--output options, and the rendering of a list of
// records as a text table or as pretty-printed JSON.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Image/ImageDetails.hpp"
#include "TeskEngineCore/VM/VMDetails.hpp"

namespace tesk::cli {

enum class OutputFormat { table, json, wide };

const char* outputFormatRawValue(OutputFormat format);
// Exact raw values only ("table", "json", "wide").
std::optional<OutputFormat> outputFormatFromRawValue(const std::string& text);
std::vector<std::string> outputFormatRawValues();

// One record as the renderer sees it: its stored fields in declaration order
// with their cell texts, and its JSON object.
struct OutputRecord {
    std::vector<std::pair<std::string, std::string>> fields;
    nlohmann::json json;
};

OutputRecord outputRecord(const ImageDetails& details);
OutputRecord outputRecord(const VMDetails& details);

// "imageID" -> "IMAGE-ID", "displayDPI" -> "DISPLAY-DPI".
std::string columnTitle(const std::string& fieldName);

// The text to print, without a trailing line break. table and wide: one line
// of titles and one per record, cells padded to the widest of their column,
// joined by one space, trimmed at both ends; empty for an empty list. Only
// the fields named in filtered are kept (all when absent), in declaration
// order. json: a pretty-printed array with sorted keys, "[]" when empty.
std::string renderList(OutputFormat format, const std::vector<OutputRecord>& items,
                       const std::optional<std::vector<std::string>>& filtered = std::nullopt);

template <typename T>
std::string renderList(OutputFormat format, const std::vector<T>& items,
                       const std::optional<std::vector<std::string>>& filtered = std::nullopt) {
    std::vector<OutputRecord> records;
    records.reserve(items.size());
    for (const auto& item : items) records.push_back(outputRecord(item));
    return renderList(format, records, filtered);
}

}  // namespace tesk::cli
